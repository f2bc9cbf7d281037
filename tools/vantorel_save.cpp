// vantorel-save: looks at and repairs the launcher's saves from the command line,
// with the launcher's own save code and environment (VTL_SAVE_DIR, APPDATA, HOME).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utc_time.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/number_format.h"
#include "save_store/files.h"
#include "save_store/fs.h"
#include "save_store/migration.h"
#include "save_store/operations.h"
#include "save_store/paths.h"
#include "save_store/record.h"
#include "save_store/save_lock.h"

namespace {

namespace fs = std::filesystem;
namespace json = vtl::json;
namespace store = vtl::store;

// Each command hands one of these three back through run to main, which makes it the exit status.
// A script can so tell a save that answered false (1) from a mistyped command (2).
constexpr int kDone = 0;
constexpr int kNo = 1;     // the input does not read, or the operation answered false
constexpr int kUsage = 2;  // wrong command or arguments

// The tool's own name, the game's (star-pilot-save): tools/CMakeLists.txt.
constexpr std::string_view kName = VTL_SAVE_TOOL_NAME;

// The name comes in here as the macro, not as kName: only string literals join into one at compile
// time.
constexpr std::string_view kUsageText =
    "usage: " VTL_SAVE_TOOL_NAME
    " COMMAND [ARGS]\n"
    "\n"
    "Works on the saves of the current user, found as the launcher finds them\n"
    "(VTL_SAVE_DIR, APPDATA, the home folder).\n"
    "\n"
    "  where                 the save folder, the save file, the profile folder\n"
    "                        and both legacy saves, one 'name: path' per line\n"
    "  load [--backup]       the save record as the game would load it, or null;\n"
    "                        when the save file holds no record, says why and\n"
    "                        fails (with --backup, after printing the record of\n"
    "                        the backup that the next start puts in its place)\n"
    "  save [FILE]           runs the start-up save steps, then merges the record\n"
    "                        in FILE (or standard input) into the save file as\n"
    "                        the game's save does; prints true or false\n"
    "  save-game-data [FILE] the same with the game's save_game_data merge\n"
    "  migrate               runs the launcher's start-up save steps and prints\n"
    "                        one line for each that did something: a damaged\n"
    "                        save file put right from its backups, progress\n"
    "                        adopted from another save folder or the legacy\n"
    "                        save, legacy counters migrated; or nothing to do\n"
    "  backups               the save file and its backups: size, time, counters\n"
    "  restore N             runs the start-up save steps, then makes backup N\n"
    "                        (1 to 3) the save file; the current save file\n"
    "                        becomes backup 1\n"
    "  format [FILE]         the JSON in FILE (or standard input) in the save\n"
    "                        text form, without a line end\n"
    "  num [FILE]            the whole number that a JSON value counts as\n"
    "  progress [FILE]       the progress value and vesk count of a record\n"
    "\n"
    "Exit status: 0 on success, 1 when the input does not read or a save\n"
    "answers false, 2 for a wrong command or arguments.\n";

// Returns the status as well as printing, so that a caller can refuse and leave in one statement.
// The message goes to standard error, which keeps standard output for results.
int usage_error(const std::string& message) {
  std::cerr << kName << ": " << message << "\n"
            << "Try '" << kName << " --help'.\n";
  return kUsage;
}

// The counterpart of usage_error for a command that was well formed but did not succeed. Callers
// that return something other than a status cast the result away and use it for its message alone.
int failure(const std::string& message) {
  std::cerr << kName << ": " << message << "\n";
  return kNo;
}

// Paths on the command line and in the output are UTF-8 on every system
// (Windows hands the arguments over as UTF-16; see vantorel_save_win32.cpp).
fs::path path_of(const char* utf8) {
  // The detour over char8_t matters on Windows: a path made from plain char is read there in the
  // system's narrow code page, while char8_t is UTF-8 everywhere.
  const std::string_view text(utf8);
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(const fs::path& path) {
  // The way back from path_of: u8string gives UTF-8 whatever the native form is, and its bytes are
  // copied unchanged into a plain string for the streams.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void print(std::string_view text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Reads one JSON value from FILE, or from standard input without one, exactly as
// the launcher reads a save file. Prints why on failure.
// The file is read once, and its text let go as soon as it has been read.
std::optional<json::Document> read_input(const char* file) {
  std::string bytes;
  if (file != nullptr) {
    // The file the player names may well be a link: it is theirs to follow,
    // unlike a save name.
    std::error_code unresolved;
    fs::path named = path_of(file);
    // canonical fails for a name that does not exist. The name then stays as typed, and the read
    // below reports the error for it.
    if (fs::path target = fs::canonical(named, unresolved); !unresolved) named = std::move(target);
    if (auto ec = store::platform_fs().read_file(named, bytes)) {
      (void)failure(std::string("cannot read ") + file + ": " + ec.message());
      return std::nullopt;
    }
  } else {
    // Stream buffer iterators take every byte as it is; formatted reading would drop white space,
    // also inside the JSON's strings.
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // As read_json reads, but for its second attempt, which could only read
  // differently a file changed meanwhile.
  auto value = json::parse_taking(std::move(bytes), json::Bom::skip);
  if (!value) {
    (void)failure((file != nullptr ? std::string(file) : std::string("standard input")) +
                  " does not hold JSON in the save text form");
  }
  return value;
}

// "2024-05-01 12:34:56 UTC"
std::string utc_time(fs::file_time_type when) {
  // The file clock's epoch differs between standard libraries, so the time is converted to the
  // system clock before it is put into words.
  return vtl::utc_text(std::chrono::file_clock::to_sys(when));
}

int cmd_where() {
  // Relies on run having settled the paths, which it does for each command marked needs_paths.
  const auto& p = store::paths();
  std::cout << "save_dir: " << text_of(p.SAVE_PATH.parent_path()) << "\n"
            << "SAVE_PATH: " << text_of(p.SAVE_PATH) << "\n"
            << "PROFILE_PATH: " << text_of(p.PROFILE_PATH) << "\n"
            << "LEGACY_PATHS[0]: " << text_of(p.LEGACY_PATHS[0]) << "\n"
            << "LEGACY_PATHS[1]: " << text_of(p.LEGACY_PATHS[1]) << "\n";
  return kDone;
}

int cmd_format(const char* file) {
  const auto value = read_input(file);
  if (!value) return kNo;
  // Piece by piece: the text is never held whole beside the value.
  json::write(value->root(), [](std::string_view piece) {
    // The answer after each piece is the stream's state: false once a write has failed, as on a
    // closed pipe or a full disk.
    print(piece);
    return static_cast<bool>(std::cout);
  });
  // A failed write leaves its mark on the stream, so this one test covers all the pieces. What is
  // still buffered is checked by the flush in main.
  return std::cout ? kDone : kNo;
}

int cmd_num(const char* file) {
  const auto value = read_input(file);
  if (!value) return kNo;
  std::cout << json::decimal(store::_num(&value->root())) << "\n";
  return kDone;
}

int cmd_progress(const char* file) {
  const auto value = read_input(file);
  if (!value) return kNo;
  std::cout << "progress: " << json::decimal(store::_prog_of(value->root())) << "\n"
            << "vesk: " << json::decimal(store::_vesk_of(value->root())) << "\n";
  return kDone;
}

// Why a file that exists holds no save record; empty when it holds one.
std::string why_no_record(const fs::path& file) {
  // With an error code the status call does not throw; a name that cannot be examined ends in the
  // default case below, with the system's reason.
  std::error_code ec;
  // What stands at the name itself: a save name is never followed.
  const fs::file_status status = fs::symlink_status(file, ec);
  // The tests go from the outside in: kind of file, readable bytes, JSON, object. The first that
  // fails gives the reason. The kind comes first so that a folder or device is never opened, nor a
  // named pipe, where a read could wait for a writer.
  switch (status.type()) {
    case fs::file_type::regular:
      break;
    case fs::file_type::symlink:
      return "it is a link, not a regular file";
    case fs::file_type::directory:
      return "it is a folder, not a regular file";
    case fs::file_type::fifo:
      return "it is a named pipe, not a regular file";
    case fs::file_type::block:
    case fs::file_type::character:
      return "it is a device, not a regular file";
    default:
      return ec ? "it cannot be examined: " + ec.message() : "it is not a regular file";
  }
  std::string bytes;
  if (auto error = store::platform_fs().read_file(file, bytes))
    return "it cannot be read: " + error.message();
  const auto value = json::parse_taking(std::move(bytes), json::Bom::skip);
  if (!value) return "it does not hold JSON in the save text form";
  if (!value->root().is_object()) return "the JSON it holds is not an object";
  return {};
}

// Whether anything (a file, a folder, a pipe) stands at `path`.
bool something_at(const fs::path& path) {
  // A link whose target is gone still counts as something, since the link itself is examined. A
  // name that cannot be examined counts as nothing.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

int cmd_load(bool backup) {
  // Three outcomes follow. A save file with an object in it, or no file at all, goes on to the
  // game's own load. Something at the name without a record is explained on standard error and
  // ends in status 1, whether or not a backup could stand in.
  const auto stored = store::read_json(store::SAVE_PATH());
  if ((!stored || !stored->root().is_object()) && something_at(store::SAVE_PATH())) {
    std::string why = why_no_record(store::SAVE_PATH());
    // why_no_record reads the file a second time. If it finds a record where the first read found
    // none, the file was replaced in between.
    if (why.empty()) why = "it changed while it was read";
    std::cerr << kName << ": " << text_of(store::SAVE_PATH()) << " holds no save record: " << why << "\n";
    const auto recoverable = store::newest_backup_record();
    if (!recoverable) {
      std::cerr << kName << ": no backup holds one either\n";
    } else if (backup) {
      // Only the record goes to standard output, so a redirected 'load --backup' yields clean JSON
      // while the explanation stays on the terminal.
      std::cerr << kName << ": the next start puts backup " << recoverable->second << " in its place:\n";
      std::cout << json::to_text(recoverable->first) << "\n";
    } else {
      std::cerr << kName << ": the next start puts backup " << recoverable->second << " in its place ('"
                << kName << " load --backup' prints it)\n";
    }
    return kNo;
  }
  const auto record = store::Store().load();
  std::cout << (record ? json::to_text(*record) : std::string("null")) << "\n";
  return kDone;
}

// The launcher's start-up save steps, as every writing command runs them first;
// what they did, one line each.
int startup_steps(bool tell) {
  const store::StartupReport report = store::run_startup_save_steps();
  // Without a run the rest of the report says nothing, and the writing commands stop here before
  // they touch the saves.
  if (!report.ran) return failure("the saves are busy: another program keeps writing them");
  if (!tell) return kDone;
  bool any = false;
  // Printing through this helper also notes that something was told, which keeps "nothing to do"
  // for a report with no entry.
  const auto line = [&](const std::string& text) {
    std::cout << text << "\n";
    any = true;
  };
  // Backups are numbered from 1, so 0 stands for no recovery. With 2 and an empty kept_as the line
  // reads "recovered the save file from backup 2".
  if (report.recovered_from != 0) {
    line(
        "recovered the save file from backup " + std::to_string(report.recovered_from) +
        (report.kept_as.empty() ? std::string() : "; the damaged one is kept as " + text_of(report.kept_as)));
  }
  if (!report.adopted_from.empty())
    line((report.adopted_vesk_only ? "raised the vesk count to the one in " : "adopted the progress from ") +
         text_of(report.adopted_from));
  if (report.adopted_legacy) line("adopted the legacy save " + text_of(store::appdata_legacy_path()));
  if (report.migrated) line("migrated the legacy counters into the save file");
  if (!any) line("nothing to do");
  return kDone;
}

int cmd_save(const char* file, bool game_data) {
  // The input is read before the start-up steps, so a file that does not parse leaves the saves as
  // they were.
  auto value = read_input(file);
  if (!value) return kNo;
  if (const int status = startup_steps(false); status != kDone) return status;
  store::Store saves;
  const bool written = game_data ? saves.save_game_data(std::move(*value)) : saves.save(std::move(*value));
  std::cout << (written ? "true" : "false") << "\n";
  // The printed word and the exit status always agree: false goes with 1.
  return written ? kDone : kNo;
}

int cmd_migrate() {
  return startup_steps(true);
}

int cmd_backups() {
  // The save file comes first, then the backups in the order of their numbers, which are those
  // that restore takes.
  std::vector<fs::path> files = {store::SAVE_PATH()};
  for (int i = 1; i <= store::BACKUP_COUNT; ++i) files.push_back(store::_backup_path(i));
  for (const fs::path& file : files) {
    std::cout << text_of(file) << ": ";
    std::error_code ec;
    // Only something known to be no regular file is passed over here, before file_size, which
    // would follow a link. Missing files and failed examinations go on to the error branch below.
    if (const auto type = fs::symlink_status(file, ec).type();
        type != fs::file_type::regular && type != fs::file_type::not_found && !ec) {
      // The reasons for such files begin with "it is ", which is cut off to fit the line: "it is a
      // link, not a regular file" becomes "a link, not a regular file: passed over".
      std::cout << why_no_record(file).substr(std::string_view("it is ").size()) << ": passed over\n";
      continue;
    }
    const auto size = fs::file_size(file, ec);
    // Asked only if the size was found: a second call that succeeds would clear the first one's
    // error.
    const auto when = ec ? fs::file_time_type{} : fs::last_write_time(file, ec);
    if (ec) {
      std::cout << (fs::exists(file) ? ec.message() : "missing") << "\n";
      continue;
    }
    std::cout << size << " bytes, " << utc_time(when) << ", ";
    const auto record = store::read_json(file);
    if (record && record->root().is_object()) {
      std::cout << "progress " << json::decimal(store::_prog_of(record->root())) << ", vesk "
                << json::decimal(store::_vesk_of(record->root())) << "\n";
    } else {
      std::cout << "no save record\n";
    }
  }
  return kDone;
}

int cmd_restore(std::string_view n) {
  // Exactly one digit is accepted. With three backups '0' + 3 is '3', so "1" to "3" pass, while
  // "0", "4", "03" and an empty argument are refused before anything is touched.
  if (n.size() != 1 || n[0] < '1' || n[0] > '0' + store::BACKUP_COUNT) {
    return usage_error("restore takes a backup number from 1 to " + std::to_string(store::BACKUP_COUNT));
  }
  const int i = n[0] - '0';
  // The steps may change the save files, so N means the backup that has this number after them.
  if (const int status = startup_steps(false); status != kDone) return status;
  // Taken before the backup is read and kept in scope until the function returns, so that reading
  // both files and writing happen under one lock.
  const store::SaveLock lock;
  if (!lock.held()) return failure("the saves are busy: another program keeps writing them");
  const fs::path backup = store::_backup_path(i);
  // The record is in memory before the write begins. For N = 1 this is essential, since the write
  // puts the current save file at that very name.
  const auto record = store::read_json(backup);
  if (!record || !record->root().is_object()) {
    const std::string why = something_at(backup) ? why_no_record(backup) : "it is missing";
    return failure(text_of(backup) + " holds no save record: " + why);
  }
  // The normal write: the current save file becomes backup 1 (or, holding no
  // record, goes aside).
  const auto current = store::read_json(store::SAVE_PATH());
  if (auto ec = store::write_save_file(record->root(), current && current->root().is_object())) {
    return failure("cannot write " + text_of(store::SAVE_PATH()) + ": " + ec.message());
  }
  std::cout << "restored backup " << i << "\n";
  return kDone;
}

int run(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage_error("no command given");
  const std::string_view command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    print(kUsageText);
    return kDone;
  }
  // The optional FILE argument of the commands that read one value.
  const auto file = [&]() -> const char* { return args.size() > 1 ? args[1].data() : nullptr; };

  struct Command {
    std::string_view name;
    std::size_t min_args;
    std::size_t max_args;
    // Unset for the commands that only work on their input; they run without looking for a save
    // folder.
    bool needs_paths;
  };
  // Names and argument counts are checked against this table, but the calls are the chain of ifs
  // below. A new command needs both: with an entry here alone it would end in the last line and
  // run as progress.
  static constexpr Command commands[] = {
      {"where", 0, 0, true},          {"load", 0, 1, true},    {"save", 0, 1, true},
      {"save-game-data", 0, 1, true}, {"migrate", 0, 0, true}, {"backups", 0, 0, true},
      {"restore", 1, 1, true},        {"format", 0, 1, false}, {"num", 0, 1, false},
      {"progress", 0, 1, false},
  };
  const Command* found = nullptr;
  for (const Command& c : commands) {
    if (c.name == command) found = &c;
  }
  if (found == nullptr) return usage_error("unknown command '" + std::string(command) + "'");
  // The command itself is not counted, so 'restore 2' gives 1 and a bare 'restore' gives 0, which
  // its minimum of 1 refuses.
  const std::size_t given = args.size() - 1;
  if (given < found->min_args || given > found->max_args) {
    return usage_error("wrong number of arguments for '" + std::string(command) + "'");
  }
  if (found->needs_paths) store::settle_paths();

  if (command == "where") return cmd_where();
  if (command == "load") {
    // The count alone lets any single word through, so the word is checked here.
    if (given == 1 && args[1] != "--backup") return usage_error("load takes only --backup");
    return cmd_load(given == 1);
  }
  if (command == "save") return cmd_save(file(), false);
  if (command == "save-game-data") return cmd_save(file(), true);
  if (command == "migrate") return cmd_migrate();
  if (command == "backups") return cmd_backups();
  if (command == "restore") return cmd_restore(args[1]);
  if (command == "format") return cmd_format(file());
  if (command == "num") return cmd_num(file());
  return cmd_progress(file());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Has to come before any input or output, as its effect afterwards is up to the library.
    std::ios::sync_with_stdio(false);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const int status = run(args);
    // Output may sit in the buffer until now, so a full disk can show only here. It turns even a
    // finished command's status into 1.
    if (!std::cout.flush()) return kNo;
    return status;
  } catch (const std::exception& e) {
    // Catches what the calls without an error code throw, such as fs::exists in cmd_backups, so
    // that the tool ends with a message and status 1.
    std::cerr << kName << ": " << e.what() << "\n";
    return kNo;
  }
}
