// The installer's usage text, letter for letter, as both its option tests
// expect it on standard error.
#pragma once

namespace test_support {

inline constexpr char INSTALL_USAGE[] =
    "usage: install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 file2\n"
    "       install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 ... fileN directory\n"
    "       install -dU [-vU] [-g group] [-m mode] [-N dbdir] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               directory ...\n";

}  // namespace test_support
