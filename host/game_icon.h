#pragma once

namespace vtl {

// Makes the game's icon the default of the program's windows. GTK only; call
// on the GUI thread once GTK is initialised.
void set_game_icon();

}  // namespace vtl
