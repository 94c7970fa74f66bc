// Stand-ins for the desktop program's tests: prompts answered from a
// script, a plotter launcher that records, a scripted dialog runner.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/form_widgets.h"
#include "app/prompts.h"
#include "data/error.h"
#include "plot/plotgraph.h"

namespace talven::test {

//! Answers file and directory choosers from queues (an empty queue answers
//! "cancelled") and records every request and message.
class ScriptedPrompts : public Prompts {
 public:
  std::deque<std::optional<std::string>> open_answers;
  std::deque<std::optional<std::string>> save_answers;
  std::deque<std::optional<std::string>> directory_answers;
  std::vector<FileRequest> requests;
  std::vector<std::string> messages;
  std::vector<std::string> help_sections;

  std::optional<std::string> open_file(QWidget*, const FileRequest& request) override {
    return next(open_answers, request);
  }
  std::optional<std::string> save_file(QWidget*, const FileRequest& request) override {
    return next(save_answers, request);
  }
  std::optional<std::string> choose_directory(QWidget*) override {
    return next(directory_answers, FileRequest{});
  }
  void message(QWidget*, const std::string& text) override { messages.push_back(text); }
  void help(QWidget*, const std::string& section) override { help_sections.push_back(section); }

 private:
  std::optional<std::string> next(std::deque<std::optional<std::string>>& answers,
                                  const FileRequest& request) {
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    std::optional<std::string> answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

//! Records plotter starts instead of starting anything; can be told to fail.
class RecordingLauncher : public PlotLauncher {
 public:
  struct Call {
    std::string executable;
    std::string argument;
    std::string working_dir;
  };
  std::vector<Call> calls;
  bool fail = false;
  void launch(const std::string& executable, const std::string& argument,
              const std::string& working_dir) override {
    if (fail) {
      throw Error(ErrorKind::plotter, executable, "", "cannot start: No such file or directory");
    }
    calls.push_back({executable, argument, working_dir});
  }
};

//! Runs the event loop until the condition holds or the time is up.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 120000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

//! A dialog runner that plays one script per dialog shown, in order, and
//! counts the dialogs. A dialog beyond the scripts is rejected.
class DialogScript {
 public:
  std::deque<std::function<int(QDialog&)>> scripts;
  int shown = 0;
  DialogRunner runner() {
    return [this](QDialog& dialog) {
      ++shown;
      if (scripts.empty()) return static_cast<int>(QDialog::Rejected);
      auto script = std::move(scripts.front());
      scripts.pop_front();
      return script(dialog);
    };
  }
};

}  // namespace talven::test
