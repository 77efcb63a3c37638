// The file-name service: joins a directory, a name and an extension into a file name, and
// locates a file name (with environment references, path lists and drive letters, as the
// system writes them) as a Linux path.
//
// Name syntax understood by locate() and creation_path():
//   - trailing blanks (and NULs) are trimmed; inner blanks are kept;
//   - "\" and "/" both separate components;
//   - "$NAME" is replaced by the value of the environment variable NAME (letters, digits and
//     "_"), up to the next separator; an unset or empty variable stands for the current
//     directory; "$$NAME" stands for "$NAME" (NAME names the variable holding a server's
//     directory);
//   - a ";" list, in the name or in a variable's value, gives alternatives tried in order;
//     the first that exists as a regular file wins;
//   - "X:" at the start of an alternative maps through the environment variable ZJDRV_X
//     (X the drive letter, upper case); an unmapped drive cannot be formed;
//   - each component is taken as written when that exists, else the first entry of its
//     directory (in byte order) that matches it without regard to case.
// A name (or an alternative) over 255 characters cannot be formed.
#pragma once

#include <string>
#include <string_view>

namespace qrv::names {

inline constexpr size_t kMaxName = 255;

// Outcome of locate().
inline constexpr int kFound = 0;        // exists as a regular file
inline constexpr int kMissing = 1;      // not found (callers may retry with a blank directory)
inline constexpr int kNotRegular = 2;   // exists, but is not a regular file
inline constexpr int kCannotForm = 3;   // unmapped drive, too long, blank

// Joins directory, name and extension: trailing blanks of each are trimmed; a blank
// directory gives the name alone; a separator goes between directory and name unless the
// directory ends with "\" or "/"; a non-blank extension follows a ".". Environment
// references are left as they are (locate() expands them). False when the result would be
// blank or over kMaxName characters; *out is then untouched.
bool join(std::string_view directory, std::string_view name, std::string_view extension,
          std::string* out);

// Locates `name`. kFound: *path is the existing regular file. Otherwise *path is the first
// alternative that could be formed, as a Linux path (empty when none could), and the code
// says why: kNotRegular when some alternative names an existing non-regular file, else
// kMissing when some alternative could be formed, else kCannotForm.
int locate(std::string_view name, std::string* path);

// The path a file of this name is created at: the first alternative of every list, with
// references expanded, drives mapped and separators made "/"; directory components are
// matched without regard to case as in locate(), the last component is taken as written.
// kFound when a path was formed (the file need not exist), else kCannotForm.
int creation_path(std::string_view name, std::string* path);

}  // namespace qrv::names
