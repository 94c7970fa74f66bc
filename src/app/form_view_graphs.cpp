/*
 * Shows maps from the grids held in the shared state and saves parameter maps as grid files. The
 * view buttons first check that the needed grid is there, explain in a message if it is not, and
 * otherwise go through plot(), which turns plotting errors into messages. Parameter maps take a
 * longer path: parameter_maps_ready checks the inputs, build_parameter_grid fills param_grid in
 * the state, and the caller then writes it to a file. Viewing and saving share that one grid, so
 * each replaces what the other left.
 */
#include "app/form_view_graphs.h"

#include <QGroupBox>
#include <QLabel>

#include "data/error.h"
#include "data/grid_io.h"
#include "data/param_grid.h"

namespace talven {

namespace {

// Item i carries the caption of map_parameter(i), so the selected index can be passed on directly
// as the column. Sorting or filtering the list would break that link.
QStringList parameter_items() {
  QStringList items;
  for (int i = 0; i < map_parameter_count; ++i) {
    items << QString::fromUtf8(map_parameter(i).caption);
  }
  return items;
}

// Begins with a blank because it is appended to the name of a map, as in "The LUS map" +
// not_loaded_hint.
const char* const not_loaded_hint = " has not been loaded (LOAD FILES): no map to show.";

}  // namespace

// State, prompts and launcher are kept as references and must outlive the dialog. Each radio group
// gets its first item selected, so the handlers have a valid index from the start.
TForm5::TForm5(AppState& state, Prompts& prompts, PlotLauncher& launcher, QWidget* parent)
    : QDialog(parent), state_(state), prompts_(prompts), launcher_(launcher) {
  setWindowTitle(QStringLiteral("TALVEN-L View Maps"));
  size_and_centre(this, 764, 392);
  set_background(this, QColor(165, 133, 67));
  const QColor lime(0, 255, 0);

  GroupBox1 = new QGroupBox(QStringLiteral("INPUT Grid Files "), this);
  set_font(GroupBox1, bold);
  // The two groups on the left share the height so that their items stand
  // the same distance apart.
  place(GroupBox1, 8, 8, 206, 154);
  // The order of the items is the order of the cases in Button1Click, which also tests indexes 1
  // and 2 against the level.
  RadioGroup1 = new RadioGroup(QStringLiteral("Maps"),
                               {QStringLiteral("LUS map grid "),
                                QStringLiteral("Ddn connectivity map grid"),
                                QStringLiteral("Slope gradient map grid")},
                               1, GroupBox1);
  set_background(RadioGroup1, lime);
  place(RadioGroup1, 8, 20, 190, 100);
  RadioGroup1->set_item_index(0);
  Button1 = make_button(GroupBox1, QStringLiteral("View"), 8, 122, 80, 24);

  GroupBox3 = new QGroupBox(QStringLiteral("OUTPUT maps"), this);
  set_font(GroupBox3, bold);
  // Its bottom edge, 168 + 178 = 346, lines up with that of the parameter group, 8 + 338.
  place(GroupBox3, 8, 168, 206, 178);
  // The order must match the three arrays in Button3Click.
  RadioGroup2 = new RadioGroup(QStringLiteral("Maps"),
                               {QStringLiteral("PSI map"), QStringLiteral("SDRL map"),
                                QStringLiteral("SSY map"), QStringLiteral("IDL map")},
                               1, GroupBox3);
  set_background(RadioGroup2, lime);
  // Four items in 124 pixels against three in 100 above: 24 more for the extra item.
  place(RadioGroup2, 8, 20, 190, 124);
  RadioGroup2->set_item_index(0);
  Button3 = make_button(GroupBox3, QStringLiteral("View"), 8, 146, 80, 24);

  GroupBox2 = new QGroupBox(QStringLiteral("LUS Parameter's Table Maps"), this);
  set_font(GroupBox2, bold);
  place(GroupBox2, 220, 8, 536, 338);
  RadioGroup3 = new RadioGroup(QStringLiteral("Maps"), parameter_items(), 2, GroupBox2);
  set_background(RadioGroup3, lime);
  // A 12-pixel font in the design's sense: 12 pixels of line height.
  set_font(RadioGroup3, bold, 10);
  place(RadioGroup3, 8, 22, 520, 246);
  RadioGroup3->set_item_index(0);
  auto* label1 = make_label(GroupBox2, QStringLiteral("*Computed from table values Ddn*=Mob x Lr"),
                            8, 274, bold);
  set_font(label1, bold, 10);
  label1->adjustSize();
  Button2 = make_button(GroupBox2, QStringLiteral("View"), 8, 298, 80, 28);
  Button4 = make_button(GroupBox2, QStringLiteral("Create a grid file"), 100, 298, 160, 28);

  ButtonPanel1 = new ButtonPanel({QStringLiteral("&HELP"), QStringLiteral("&OK")}, this);
  place(ButtonPanel1, 6, 354, 752, 34);
  ButtonPanel1->close_dialog_with(this);

  connect(ButtonPanel1->button(QStringLiteral("&HELP")), &QPushButton::clicked, this,
          [this] { prompts_.help(this, "view-maps"); });
  connect(Button1, &QPushButton::clicked, this, &TForm5::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm5::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm5::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm5::Button4Click);
}

// An empty result means there is no file name; Button4Click then reports the abort and builds
// nothing.
std::optional<std::string> TForm5::mySave_dialog(const std::string& title,
                                                 const std::string& filter,
                                                 const std::string& extension,
                                                 int filter_index) {
  return ask_save_file(prompts_, this, {title, filter, extension, filter_index});
}

// Callers pass either lus or grid and null for the other: the LUS map holds integers, the rest
// real numbers. Only parameter maps pass a real column; the others give 0.
void TForm5::plot(MapKind kind, int column, const integer_grid* lus, const real_grid* grid) {
  try {
    show_plot(state_.data_dir, state_.plot_terminal, kind, column, lus, grid, launcher_);
  } catch (const Error& e) {
    // A plotter that did not start is something the user can put right, so this case adds how to
    // do it. Other errors show just their own text.
    if (e.kind() == ErrorKind::plotter) {
      prompts_.message(this, std::string("The map could not be shown: the plotter did not "
                                         "start.\n\n") +
                                 e.what() +
                                 "\n\nInstall gnuplot (Debian package gnuplot-qt) or set "
                                 "TALVEN_GNUPLOT to the gnuplot program.");
    } else {
      prompts_.message(this, std::string("The map could not be shown:\n") + e.what());
    }
  }
}

void TForm5::Button1Click() {
  const int i = RadioGroup1->item_index();
  const std::optional<Level> level = state_.level();
  // Tested before the grids, so a map the level does not use is refused for that reason even if it
  // is loaded. With no level chosen the optional equals neither level and nothing is refused here.
  if (level == Level::one && (i == 1 || i == 2)) {
    prompts_.message(this, "Simulation level I activated DW and Slope gradient map not visible");
    return;
  }
  if (level == Level::two && i == 2) {
    prompts_.message(this, "Simulation level II activated  Slope gradient map not visible");
    return;
  }
  switch (i) {
    case 0:
      if (state_.lus_grid.empty()) {
        prompts_.message(this, std::string("The LUS map") + not_loaded_hint);
        return;
      }
      plot(MapKind::lus, 0, &state_.lus_grid, nullptr);
      break;
    case 1:
      if (state_.ddn_grid.empty()) {
        prompts_.message(this, std::string("The Ddn map") + not_loaded_hint);
        return;
      }
      plot(MapKind::ddn, 0, nullptr, &state_.ddn_grid);
      break;
    // Takes index 2, the slope gradient.
    default:
      if (state_.slope_grid.empty()) {
        prompts_.message(this, std::string("The slope gradient map") + not_loaded_hint);
        return;
      }
      plot(MapKind::slope, 0, nullptr, &state_.slope_grid);
      break;
  }
}

// Kept apart from the building so that Button4Click can complain before it asks for a file name.
bool TForm5::parameter_maps_ready() {
  if (state_.lus_grid.empty()) {
    prompts_.message(this, std::string("The LUS map") + not_loaded_hint);
    return false;
  }
  const std::optional<Level> level = state_.level();
  // The level is tested before it is dereferenced. Without one, or at a level that does not use
  // Ddn, a missing Ddn map is no obstacle.
  if (level && uses_ddn(*level) && state_.ddn_grid.empty()) {
    prompts_.message(this, std::string("The Ddn map (needed at simulation levels II and III)") +
                               not_loaded_hint);
    return false;
  }
  return true;
}

bool TForm5::build_parameter_grid(int column) {
  if (!parameter_maps_ready()) return false;
  const std::optional<Level> level = state_.level();
  const bool reads_ddn = level && uses_ddn(*level);
  try {
    // The Ddn grid is passed only when the level uses it; otherwise the builder gets null, even if
    // one is loaded. If the builder throws, the assignment does not happen and param_grid keeps
    // its former content.
    state_.param_grid = make_parameter_grid(column, level, state_.lus_grid,
                                            reads_ddn ? &state_.ddn_grid : nullptr,
                                            state_.land_unit_table, state_.lus_file_name,
                                            state_.ddn_file_name);
  } catch (const Error& e) {
    prompts_.message(this, std::string("The parameter map could not be built:\n") + e.what());
    return false;
  }
  return true;
}

void TForm5::Button2Click() {
  const int k = RadioGroup3->item_index();
  if (!build_parameter_grid(k)) return;
  try {
    // The name is fixed, so each view writes to the same file in the data directory. If that
    // fails, no map is drawn.
    write_real_grid(state_.param_grid, join_path(state_.data_dir, "temp_grid.grd"));
  } catch (const Error& e) {
    prompts_.message(this, std::string("The parameter map could not be written:\n") + e.what());
    return;
  }
  plot(MapKind::param, k, nullptr, &state_.param_grid);
}

void TForm5::Button3Click() {
  const int j = RadioGroup2->item_index();
  // One index reads all three arrays: 2 gives MapKind::ssy, "The SSY map" and ssy_grid. A new
  // output map needs an entry at the same place in each, and in the radio group.
  static const MapKind kinds[] = {MapKind::psi, MapKind::sdrl, MapKind::ssy, MapKind::idl};
  static const char* const names[] = {"The PSI map", "The SDRL map", "The SSY map",
                                      "The IDL map"};
  // Not static like the other two, because the addresses belong to the state of this particular
  // dialog.
  const real_grid* grids[] = {&state_.psi_grid, &state_.sdrl_grid, &state_.ssy_grid,
                              &state_.idl_grid};
  if (grids[j]->empty()) {
    prompts_.message(this, std::string(names[j]) +
                               " has not been computed yet (RUN SIMULATION): no map to show.");
    return;
  }
  plot(kinds[j], 0, nullptr, grids[j]);
}

void TForm5::Button4Click() {
  // Said before a file name is asked for: without the maps there is no grid.
  if (!parameter_maps_ready()) return;
  const auto name = mySave_dialog("Writing Grid file from Table value",
                                  "Table to Grid output (*.grd)|*.grd", "grd", 1);
  if (!name) {
    prompts_.message(this, "Grid File geneation aborted..");
    return;
  }
  // Checks the inputs once more, then builds from the item selected at this moment. On failure the
  // message has already been shown, so the handler just leaves.
  if (!build_parameter_grid(RadioGroup3->item_index())) return;
  try {
    write_real_grid(state_.param_grid, *name);
  } catch (const Error& e) {
    prompts_.message(this, std::string("The grid file could not be written:\n") + e.what());
    return;
  }
  prompts_.message(this, "Grid File from table parameter generated.." + *name);
}

}  // namespace talven
