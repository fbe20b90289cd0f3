// Url: parsing and writing back URLs the way users of the group URL expect,
// so that a URL written back from its parsed form is the URL the user gave
// (the scheme in lower case, percent-escapes kept where they were valid).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gd {

struct UserInfo {
  std::string username;
  std::string password;
  bool hasPassword = false;  // "user:" has an empty password, "user" none
};

// scheme://userinfo@host/path?query#fragment, with the components held
// decoded. Invariants: scheme is lower case; when rawPath is not empty it is a
// valid escaped form of path, and is what escapedPath() writes; the same holds
// for rawFragment and fragment. opaque is set only for "scheme:opaque" URLs
// (no slash after the colon) and then path is empty.
struct Url {
  std::string scheme;
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;  // host or host:port; IPv6 addresses in brackets
  std::string path;  // decoded
  std::string rawPath;
  bool omitHost = false;    // "scheme:/path": no "//" when written back
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // without the "?"; not decoded
  std::string fragment;     // decoded
  std::string rawFragment;

  // Errors read `parse "TEXT": reason`.
  static Result<Url> parse(std::string_view text);

  std::string string() const;

  // The path as written: rawPath when it still matches path, otherwise path
  // escaped anew.
  std::string escapedPath() const;
  std::string escapedFragment() const;

  // Sets the decoded path and drops the escaped form that came with the old
  // one, so the path is escaped anew when written.
  void setPath(std::string decoded);

  // ref resolved against this URL as a base (a Location header, say).
  Url resolve(const Url& ref) const;

  // The URL written back with a password shown as "***", for error texts.
  std::string redacted() const;

  // The first value of key in the form-encoded query; empty when absent.
  std::string queryValue(std::string_view key) const;
  // Removes the query, the lone "?" included.
  void clearQuery();

  // host without the port and without the brackets of an IPv6 address.
  std::string hostname() const;
  // The port after the host, empty when none.
  std::string port() const;
};

// The pairs of a form-encoded query string in their order ("+" reads as a
// blank). A pair that cannot be decoded, or that holds ";", is skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

// Decodes percent-escapes, and "+" as a blank; fails on a bad escape.
Result<std::string> queryUnescape(std::string_view s);

// Lexical path cleaning: runs of slashes become one; "." elements go; ".."
// goes with the element before it (unless that is ".." too); ".." right after
// a leading slash goes; a trailing slash goes. An empty result is "." ("/"
// when rooted).
std::string cleanPath(std::string_view p);

// Joins a and b with one slash and cleans the result; an empty a (or b)
// contributes nothing, and when both are empty the result is empty.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace gd
