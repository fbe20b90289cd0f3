// What groupdrop prints after "Usage: " and its own path, byte for byte: the
// unit test of the usage text and the end-to-end tests of start-up both
// compare against it.
#pragma once

namespace gd::test {

inline constexpr char kUsageListing[] =
    " group [file...]\n"
    "  -debug\n"
    "    \tenable protocol logging\n"
    "  -insecure\n"
    "    \tdon't check server certificates\n"
    "  -o directory\n"
    "    \tdirectory to store files in (default \".\")\n"
    "  -password password\n"
    "    \tpassword to use for login\n"
    "  -persist\n"
    "    \treceive multiple files\n"
    "  -to username\n"
    "    \tusername to send files to\n"
    "  -username username\n"
    "    \tusername to use for login (default \"file-transfer\")\n";

}  // namespace gd::test
