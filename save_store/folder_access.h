#pragma once
// Whether a save folder is the player's own, and making a new one so. A folder
// that someone else owns, or that others may write in (a shared place, as
// /tmp or the root of a second drive are), is no place for the saves: they
// could replace, remove or plant files in it, and read what it holds.

#include <filesystem>

namespace vtl::store {

// Whether `folder` is a folder that only the player may write in: owned by the
// user who runs the program (on Windows also SYSTEM or the Administrators),
// and writable by no one else (POSIX: no write bit for its group or others;
// Windows: its DACL grants no right to write, delete or change it to anyone
// but the user, SYSTEM and the Administrators). A link at `folder` is
// followed: a save folder kept elsewhere through one is the player's choice.
// False when that cannot be told. Touches nothing.
bool is_players_folder(const std::filesystem::path& folder);

// Whether `folder` is a folder owned by the user who runs the program (on
// Windows also by SYSTEM or the Administrators), whoever else may write in
// it: one the player made, with an older launcher or by hand, whose saves
// are the player's. False when that cannot be told. Touches nothing.
bool is_players_own(const std::filesystem::path& folder);

// Gives `folder`, one the player owns (just made by the file layer, or made
// before with the player's umask or on a shared drive), access for the player
// alone. POSIX: no write bit for its group or others (the file layer makes
// new folders 0700). Windows: the user as owner, and a protected DACL that
// grants the user alone full control, inherited by everything within,
// nothing of the parent's. False when that could not be done.
bool make_players_folder(const std::filesystem::path& folder);

}  // namespace vtl::store
