// The metadata log, run as a whole program: whole lines from the installed
// objects, processes appending at once, and a reader the project did not
// write (bsdtar builds an archive from the log).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_program;
using test_support::split_lines;
using test_support::write_file;
using ::testing::HasSubstr;

std::string sha256_of(const std::string& path) {
  auto result = run_program({"/usr/bin/sha256sum", path});
  return result.status == 0 ? result.out.substr(0, 64) : "";
}

class MetadataLogTest : public test_support::InstallProgramTest {};

TEST_F(MetadataLogTest, FileEntryWithEveryField) {
  ASSERT_EQ(mkdir(at("stage").c_str(), 0755), 0);
  write_file(at("tool"), std::string(512, 't'));
  timespec times[2] = {{1'500'000'000, 1}, {1'600'000'000, 42}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("tool").c_str(), times, 0), 0);

  auto result =
      install({"-U", "-M", "log", "-D", at("stage"), "-o", "root", "-g", "wheel", "-h", "sha256",
               "-T", "package=runtime", "-f", "nodump", "-p", "tool", at("stage") + "/tool"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("log")),
            "./tool type=file uname=root gname=wheel mode=0755 size=512 "
            "time=1600000000.000000042 sha256=" +
                sha256_of(at("tool")) + " flags=nodump tags=package=runtime\n");
}

// The digest comes from the copy, or from the comparison when the target is
// kept; every algorithm's keyword is the -h text.
TEST_F(MetadataLogTest, DigestsOfCopiedAndKeptFiles) {
  write_file(at("s"), "some contents\n");
  struct test_case {
    const char* name;
    const char* program;
  };
  for (test_case digest :
       {test_case{"md5", "/usr/bin/md5sum"}, test_case{"sha1", "/usr/bin/sha1sum"},
        test_case{"sha256", "/usr/bin/sha256sum"}, test_case{"sha512", "/usr/bin/sha512sum"}}) {
    std::string expected = run_program({digest.program, at("s")}).out;
    expected = expected.substr(0, expected.find(' '));
    for (int round = 0; round < 2; ++round) {  // new target, then kept one
      unlink(at("log").c_str());
      auto result = install({"-C", "-M", "log", "-h", digest.name, "s", "t"});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(at("log")), std::string("./t type=file mode=0755 size=14 ") +
                                          digest.name + "=" + expected + "\n")
          << digest.name << " round " << round;
    }
    unlink(at("t").c_str());
  }
  // RIPEMD-160 has no coreutils tool: its known digest of this text.
  unlink(at("log").c_str());
  write_file(at("abc"), "abc");
  auto result = install({"-M", "log", "-h", "rmd160", "abc", "t2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("log")),
            "./t2 type=file mode=0755 size=3 rmd160=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc\n");

  // -h none and -h without -M make no digest; no log means no file.
  unlink(at("log").c_str());
  result = install({"-M", "log", "-h", "none", "s", "t3"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("log")), "./t3 type=file mode=0755 size=14\n");
}

// Copy and digest agree with the source at the edges of the copy buffers
// (64 KiB for small sources, 1 MiB), and so does the comparison digest of a
// kept target.
TEST_F(MetadataLogTest, CopiesAndDigestsAcrossBufferEdges) {
  constexpr std::size_t KIB = 1024;
  constexpr std::size_t MIB = 1024 * KIB;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, 4 * KIB, 64 * KIB - 1, 64 * KIB,
                           64 * KIB + 1, MIB - 1, MIB, MIB + 1, 3 * MIB}) {
    std::string contents(size, '\0');
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>((i * 7919) >> 3);
    write_file(at("s"), contents);
    const std::string expected = "./t type=file mode=0755 size=" + std::to_string(size) +
                                 " sha256=" + sha256_of(at("s")) + "\n";
    for (int round = 0; round < 2; ++round) {  // copied, then kept by -C
      unlink(at("log").c_str());
      auto result = install({"-C", "-M", "log", "-h", "sha256", "s", "t"});
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(read_file(at("t")), contents) << size;
      EXPECT_EQ(read_file(at("log")), expected) << size << " round " << round;
    }
    unlink(at("t").c_str());
  }
}

TEST_F(MetadataLogTest, PathsAreTrimmedAndEncoded) {
  ASSERT_EQ(mkdir(at("stage").c_str(), 0755), 0);
  write_file(at("my file#1"), "x");
  auto result = install(
      {"-M", "log", "-D", at("stage"), "-m", "u=rwxs,go=rx", "my file#1", at("stage") + "/"});
  ASSERT_EQ(result.status, 0) << result.err;
  result = install(
      {"-d", "-M", "log", "-D", at("stage"), "-m", "700", at("stage"), at("stage") + "foo"});
  ASSERT_EQ(result.status, 0) << result.err;
  result = install({"-d", "-M", "log", "-m", "0", "rel/dir"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The default mode, a tab and a newline in a directory name.
  result = install({"-d", "-M", "log", "tab\tnew\nline"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string stagefoo = (at("stage") + "foo").substr(1);  // leading slash skipped
  EXPECT_EQ(read_file(at("log")),
            "./my\\040file\\0431 type=file mode=04755 size=1\n"
            ". type=dir mode=0700\n"
            "./" +
                stagefoo +
                " type=dir mode=0700\n"
                "./rel/dir type=dir mode=0\n"
                "./tab\\011new\\012line type=dir mode=0755\n");
}

// Entries from two processes at once never mix: each line is whole.  The
// long tag makes every entry larger than one stdio buffer.
TEST_F(MetadataLogTest, TwoProcessesAppendWholeLines) {
  const std::string tag(9000, 'q');
  constexpr int DIRECTORIES = 150;
  std::vector<std::string> args[2];
  for (int writer = 0; writer < 2; ++writer) {
    args[writer] = {"-d", "-M", "log", "-T", tag + std::to_string(writer)};
    for (int i = 0; i < DIRECTORIES; ++i)
      args[writer].push_back("w" + std::to_string(writer) + "/d" + std::to_string(i));
  }
  test_support::run_result results[2];
  std::thread first([&] { results[0] = install(args[0]); });
  std::thread second([&] { results[1] = install(args[1]); });
  first.join();
  second.join();
  ASSERT_EQ(results[0].status, 0) << results[0].err;
  ASSERT_EQ(results[1].status, 0) << results[1].err;

  std::string log = read_file(at("log"));
  ASSERT_EQ(log.back(), '\n');
  auto lines = split_lines(log);
  ASSERT_EQ(lines.size(), 2u * DIRECTORIES);
  const std::regex whole("\\./w([01])/d[0-9]+ type=dir mode=0755 tags=q{9000}([01])");
  int count[2] = {0, 0};
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80) << "...";
    EXPECT_EQ(match[1], match[2]);
    ++count[match[1] == "1" ? 1 : 0];
  }
  EXPECT_EQ(count[0], DIRECTORIES);
  EXPECT_EQ(count[1], DIRECTORIES);
}

// Calls of a few small files each, two processes at once into one log:
// every entry is whole, names its own file with that file's digest, and
// none is missing, although each call holds the lock across its entries.
TEST_F(MetadataLogTest, TwoProcessesOfSmallCallsAppendWholeEntries) {
  constexpr int CALLS = 12;
  constexpr int FILES = 20;
  std::vector<std::string> sources;
  ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
  for (int f = 0; f < FILES; ++f) {
    sources.push_back(at("src/f" + std::to_string(f)));
    write_file(sources.back(), std::string(100 * (f + 1), static_cast<char>('a' + f)));
  }
  for (int w = 0; w < 2; ++w)
    for (int call = 0; call < CALLS; ++call)
      std::filesystem::create_directories(
          at("stage/w" + std::to_string(w) + "/c" + std::to_string(call)));
  test_support::run_result failed[2];
  bool ok[2] = {true, true};
  auto writer = [&](int w) {
    for (int call = 0; call < CALLS && ok[w]; ++call) {
      const std::string dir = "stage/w" + std::to_string(w) + "/c" + std::to_string(call);
      std::vector<std::string> args = {"-M", "log", "-h", "sha256", "-m", "644"};
      args.insert(args.end(), sources.begin(), sources.end());
      args.push_back(dir);
      auto result = install(args);
      if (result.status != 0) {
        failed[w] = result;
        ok[w] = false;
      }
    }
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  ASSERT_TRUE(ok[0]) << failed[0].err;
  ASSERT_TRUE(ok[1]) << failed[1].err;

  std::vector<std::string> digests;
  for (const auto& source : sources) digests.push_back(sha256_of(source));
  const std::regex whole(
      "\\./stage/w[01]/c[0-9]+/f([0-9]+) type=file mode=0644 size=([0-9]+) sha256=([0-9a-f]{64})");
  std::set<std::string> seen;
  const auto lines = split_lines(read_file(at("log")));
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    const int f = std::stoi(match[1]);
    EXPECT_EQ(match[2], std::to_string(100 * (f + 1))) << line;
    EXPECT_EQ(match[3], digests[static_cast<std::size_t>(f)]) << line;
    EXPECT_TRUE(seen.insert(line.substr(0, line.find(' '))).second) << "twice: " << line;
  }
  EXPECT_EQ(lines.size(), 2u * CALLS * FILES);
}

// bsdtar reads the log as an mtree description and archives the staged
// tree with the logged owners and modes.
TEST_F(MetadataLogTest, BsdtarArchivesTheStagedTreeFromTheLog) {
  if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) missing";
  write_file(at("tool"), std::string(1234, 'b'));
  write_file(at("notes"), std::string(77, 'n'));
  const std::string stage = at("stage");
  std::vector<std::vector<std::string>> runs = {
      {"-d", "-m", "755", stage + "/usr/bin", stage + "/usr/share/doc"},
      {"-m", "4755", "tool", stage + "/usr/bin/tool"},
      {"-m", "0640", "notes", stage + "/usr/share/doc/notes"},
  };
  for (auto& run : runs) {
    std::vector<std::string> args{"-U",   "-M", at("log"), "-D", stage,   "-o",
                                  "root", "-g", "root",    "-h", "sha256"};
    args.insert(args.end(), run.begin(), run.end());
    auto result = install(args);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  std::string log = read_file(at("log"));
  EXPECT_THAT(log, HasSubstr("./usr/bin/tool type=file uname=root gname=root mode=04755 "
                             "size=1234 sha256="));

  auto archive =
      run_program({"/usr/bin/bsdtar", "-cf", at("out.tar"), "-C", stage, "@" + at("log")});
  ASSERT_EQ(archive.status, 0) << archive.err;
  auto listing = run_program({"/usr/bin/bsdtar", "-tvf", at("out.tar")});
  ASSERT_EQ(listing.status, 0) << listing.err;

  struct expected_entry {
    std::string name;
    std::string permissions;
    std::string size;
  };
  const expected_entry expected[] = {
      {"usr/bin", "drwxr-xr-x", "0"},
      {"usr/share/doc", "drwxr-xr-x", "0"},
      {"usr/bin/tool", "-rwsr-xr-x", "1234"},
      {"usr/share/doc/notes", "-rw-r-----", "77"},
  };
  auto lines = split_lines(listing.out);
  ASSERT_EQ(lines.size(), std::size(expected)) << listing.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // "-rwsr-xr-x  0 root   root     1234 Dec 22 14:00 ./usr/bin/tool"
    std::regex fields("(\\S+)\\s+\\d+\\s+(\\S+)\\s+(\\S+)\\s+(\\d+)\\s+.*\\s(\\S+)/?");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, fields)) << lines[i];
    std::string name = match[5];
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    EXPECT_EQ(name, expected[i].name) << lines[i];
    EXPECT_EQ(match[1], expected[i].permissions) << lines[i];
    EXPECT_EQ(match[2], "root") << lines[i];
    EXPECT_EQ(match[3], "root") << lines[i];
    EXPECT_EQ(match[4], expected[i].size) << lines[i];
  }
}

}  // namespace
