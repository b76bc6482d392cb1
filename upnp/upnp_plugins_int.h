#pragma once

// Pieces of the plugin launcher shared with its tests: the descriptor
// readers, which touch neither the settings nor the file system.

#include <cstdint>
#include <string>
#include <vector>

// What a variable name stands for. found is false for a name that is
// neither a setting nor a special; integer is the value as a number (the
// "#" condition); secret values are masked in the log.
struct upnp_plugins__value {
  bool found;
  bool secret;
  std::string text;
  int32_t integer;
};

// Looks a variable name up; context is the caller's.
typedef upnp_plugins__value (*upnp_plugins__lookup)(const std::string &name, void *context);

// A plugin's command: the program path and its argument vector, argv[0]
// being the program path; log_text is the parameter list as it is logged.
struct upnp_plugins__command {
  std::string program;
  std::vector<std::string> argv;
  std::string log_text;
};

// Outcome of building a command.
enum upnp_plugins__build_result : int32_t {
  UPNP_PLUGINS_BUILT = 0,
  UPNP_PLUGINS_NO_EXEC = 1,        // the descriptor holds no "exec: "
  UPNP_PLUGINS_CONDITION = 2,      // a "!" or "#" variable is not satisfied
  UPNP_PLUGINS_TOO_LONG = 3,       // the parameters exceed their room
};

// Builds the command of a descriptor: the program named after "exec: "
// (up to a blank or control character) in plugins_dir, then one argument
// per blank-separated word of the rest of that line. A variable ("$", "!"
// or "#" and a name up to a blank or control character) becomes its value
// as exactly one argument, or the end of the argument whose text stands
// right before it; a double-quoted part of the descriptor's own text keeps
// its blanks. The line's end ends the parameters.
upnp_plugins__build_result upnp_plugins__build_command(const char *descriptor, const char *plugins_dir,
                                                       upnp_plugins__lookup lookup, void *context,
                                                       upnp_plugins__command *command);

// Kind of a "launch frequently:" period.
enum upnp_plugins__period_kind : int32_t {
  UPNP_PLUGINS_PERIOD_NONE = 0,     // no "$" or "!" after the key
  UPNP_PLUGINS_PERIOD_SETTING = 1,  // "$name": the setting's number
  UPNP_PLUGINS_PERIOD_NUMBER = 2,   // "!minutes"
};

// Reads what follows the first "$" (or, with numbers allowed, the first "$"
// or "!") after key in descriptor: the setting name up to a blank or control
// character (name) or the decimal number (minutes). Returns false when key
// is not in the descriptor.
bool upnp_plugins__parse_key(const char *descriptor, const char *key, bool numbers_allowed,
                             upnp_plugins__period_kind *kind, std::string *name, int32_t *minutes);
