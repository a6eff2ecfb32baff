// A camera's input read from a file of its own (--input-file, input_file:), so that its
// password is never on a command line, where every user of the machine sees it in ps; and
// the warnings for a password left where others can read it.
#ifndef VDZ_TOOLS_CONFIG_INPUT_FILE_H
#define VDZ_TOOLS_CONFIG_INPUT_FILE_H

#include <string>

// The first line of the file that is not blank nor a # comment, without surrounding blanks;
// returns an error message, empty on success.
std::string read_input_file(const std::string& path, std::string& input);

// Whether the input holds a credential (a password, or a token in its query string).
bool input_has_secret(const std::string& input);

// A warning when the file, which holds a credential, can be read by every user of the machine;
// empty otherwise.
std::string readable_secret_warning(const std::string& path);

#endif
