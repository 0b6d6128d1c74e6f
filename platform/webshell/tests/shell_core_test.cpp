/*
 * Checks the parts of the shell that work without a window, from file writing and thread handling
 * to command permissions, asset lookup and the single-instance handover. The tests use real files,
 * threads and processes, each in a temporary folder of its own, and inject faults where a real
 * disk would rarely fail. Environment variables are changed through a guard that restores them,
 * because the whole process shares them. Where another thread or process has to act first, the
 * test waits for it with a bounded poll.
 */
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vl/test_support/temp_dir.hpp>
#include <vl/webshell/acl.hpp>
#include <vl/webshell/assets.hpp>
#include <vl/webshell/blocking_pool.hpp>
#include <vl/webshell/faulty_file_ops.hpp>
#include <vl/webshell/file_ops.hpp>
#include <vl/webshell/opener.hpp>
#include <vl/webshell/paths.hpp>
#include <vl/webshell/poison_mutex.hpp>
#include <vl/webshell/single_instance.hpp>

namespace fs = std::filesystem;
using namespace vl::webshell;

namespace {

using vl::test_support::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// catches a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// What counts is whether the guard is destroyed by an exception passing through its scope. In the
// first block the exception is caught while the guard is still alive, so the guard ends normally;
// in the second it leaves the scope and takes the guard with it.
TEST(PoisonMutex, UnwindingPoisonsForGoodButACaughtExceptionDoesNot) {
  PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    try {
      throw std::runtime_error("inside");
    } catch (...) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_THROW(
      {
        auto g = m.lock();
        **g = 2;
        throw std::runtime_error("unwinds");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock());
  EXPECT_FALSE(m.lock());  // the refused lock was released again
}

TEST(BlockingPool, FaultsBecomeTextsAndLongJobsDoNotStarveOthers) {
  BlockingPool pool(8, std::chrono::milliseconds(200));
  std::promise<void> release;
  auto gate = release.get_future().share();
  pool.post([gate] { gate.wait(); });  // a long poll holds one thread
  // These three jobs are posted while the first is still blocked, so the get() calls below would
  // never return if one long job held up the rest. Their callbacks run elsewhere, and the promises
  // carry the results back to this thread.
  std::promise<std::expected<int, std::string>> a, b, c;
  pool.spawn<int>([] { return 7; }, [&](auto r) { a.set_value(r); });
  pool.spawn<int>([]() -> int { throw vl::Fault("boom"); }, [&](auto r) { b.set_value(r); });
  // An int carries no message, so the pool has to supply a text of its own instead of letting the
  // exception escape.
  pool.spawn<int>([]() -> int { throw 5; }, [&](auto r) { c.set_value(r); });
  EXPECT_EQ(a.get_future().get(), 7);
  EXPECT_EQ(b.get_future().get().error(), "boom");
  EXPECT_EQ(c.get_future().get().error(), "unknown fault");
  // Ends the blocked job before the pool goes out of scope.
  release.set_value();
}

TEST(WriteFileAtomic, WritesWholeFileWithModeAndReplacesTarget) {
  TempDir d;
  auto target = d.path / "s.bin";
  // The old file gets mode 0644 first, so finding 0600 afterwards shows that the mode comes from
  // the call and not from the replaced file.
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(posix_file_ops(), target, sibling_with_extension(target, "tmp"),
                                vl::as_bytes("new"), 0600));
  EXPECT_EQ(slurp(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(d.path / "s.tmp"));
}

// Each round lets one step fail with EIO and expects that same error back, the old content
// untouched and no temporary file left. Close is among the steps because a file system may report
// a failed write only then.
TEST(WriteFileAtomic, EveryFailingStepKeepsTheTargetAndRemovesTmp) {
  for (FileOp op :
       {FileOp::open, FileOp::write_all, FileOp::fsync, FileOp::close, FileOp::rename}) {
    TempDir d;
    auto target = d.path / "s.bin";
    std::ofstream(target) << "old";
    FaultyFileOps ops(posix_file_ops());
    ops.fail(op, 1, EIO);
    auto r = write_file_atomic(ops, target, sibling_with_extension(target, "tmp"),
                               vl::as_bytes("new"), 0600);
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_EQ(r.error().value(), EIO);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(fs::exists(d.path / "s.tmp"));
  }
  // Here no target existed before, so a write that is cut short must leave neither a partial x.bin
  // nor its temporary file.
  TempDir d;
  FaultyFileOps ops(posix_file_ops());
  ops.cut_write(1, 2);
  EXPECT_FALSE(
      write_file_atomic(ops, d.path / "x.bin", d.path / "x.tmp", vl::as_bytes("abcdef"), 0600));
  EXPECT_FALSE(fs::exists(d.path / "x.bin"));
  EXPECT_FALSE(fs::exists(d.path / "x.tmp"));
}

// Sets an environment variable (or unsets it) for one test and puts it back afterwards.
struct EnvVar {
  std::string name;
  std::optional<std::string> was;
  EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    // Copied at once, since the pointer from getenv may no longer be valid after the setenv or
    // unsetenv below. An empty was records that the variable did not exist, and the destructor
    // then unsets it again.
    if (const char* v = std::getenv(name.c_str())) was = v;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (was) {
      ::setenv(name.c_str(), was->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(DownloadDir, UserFoldersFirstThenAPrivateDownloadsInHome) {
  TempDir home;
  // Both variables are fixed so that the folders of whoever runs the test cannot decide the
  // result.
  EnvVar h("HOME", home.path.string());
  EnvVar x("XDG_DOWNLOAD_DIR", std::nullopt);
  Paths paths;
  paths.config = home.path / ".config";
  const fs::path fallback = home.path / "Downloads";

  // No user folders at all: ~/Downloads, made 0700; a second call finds it.
  auto dir = download_dir(paths);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, fallback);
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(download_dir(paths).value_or(fs::path()), fallback);

  // An existing folder is used as it is.
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  EXPECT_EQ(download_dir(paths).value_or(fs::path()), fallback);
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  // The mode was changed to 0755 by hand, and the call must not tighten a folder it did not make.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Configured folders win over it.
  fs::create_directories(paths.config);
  // The entry is written with $HOME, so the expected path also shows that it is expanded.
  std::ofstream(paths.config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(download_dir(paths).value_or(fs::path()), home.path / "Fetched");
  {
    // The variable wins over the file, which still names Fetched. The guard ends with this block,
    // so the last case runs without the variable.
    EnvVar set("XDG_DOWNLOAD_DIR", (home.path / "Env").string());
    EXPECT_EQ(download_dir(paths).value_or(fs::path()), home.path / "Env");
  }

  // A file in its place is no folder to save into.
  fs::remove(paths.config / "user-dirs.dirs");
  fs::remove(fallback);
  std::ofstream(fallback) << "x";
  EXPECT_FALSE(download_dir(paths).has_value());
}

TEST(OpenContainingFolder, TheFolderAloneReachesTheOpenerAsOneArgumentNoShell) {
  TempDir dir;
  // A stand-in opener first on PATH notes how many arguments it had and each one.
  const fs::path bin = dir.path / "bin";
  const fs::path calls = dir.path / "calls";
  fs::create_directories(bin);
  // The script appends the argument count and then each argument on a line of its own, so a single
  // argument gives "1", a newline and the folder. A name split at its spaces would show a higher
  // count.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '"
                                  << calls.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  EnvVar path("PATH", bin.string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin"));
  // The opener is a process of its own and may write later than the call returns, so this polls
  // for up to 200 times 10 ms, two seconds. If nothing comes, the result is an empty string and
  // the comparison fails.
  auto opened = [&]() -> std::string {
    for (int i = 0; i < 200 && !fs::exists(calls); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(calls);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // A folder whose name a shell would read as commands is still one argument, never run.
  const fs::path folder = dir.path / "a b; touch $HOME`x`";
  fs::create_directories(folder);
  std::ofstream(folder / "f.txt") << "x";
  auto r = open_containing_folder(folder / "f.txt");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(opened(), "1\n" + folder.string() + "\n");

  // Only an absolute path to a regular file that is there now: nothing starts otherwise.
  fs::remove(calls);
  fs::create_symlink(folder / "f.txt", dir.path / "link.txt");
  // In turn a relative path, a file that does not exist, a folder, and a symbolic link, which is
  // refused even though it leads to a regular file.
  for (const fs::path& p :
       {fs::path("f.txt"), folder / "gone.txt", folder, dir.path / "link.txt"}) {
    EXPECT_FALSE(open_containing_folder(p).has_value()) << p;
  }
  // Gives an opener started by mistake time to leave its mark; checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(calls));
}

// Only the last extension is exchanged, the folder stays, and a name without one gets it appended.
TEST(SiblingWithExtension, ReplacesOrAddsTheExtension) {
  EXPECT_EQ(sibling_with_extension("/a/velsora-snapshot.bin", "tmp"),
            fs::path("/a/velsora-snapshot.tmp"));
  EXPECT_EQ(sibling_with_extension("/a/velsora-account.mirror", "unreadable"),
            fs::path("/a/velsora-account.unreadable"));
  EXPECT_EQ(sibling_with_extension("/a/noext", "tmp"), fs::path("/a/noext.tmp"));
}

TEST(Acl, OwnAndPluginCommandsPassOnlyFromTheMainTopFrameOfTheAppOrigin) {
  Acl acl = Acl::standard();
  Caller good{"main", true, true};
  EXPECT_TRUE(acl.judge("command", good));
  EXPECT_TRUE(acl.judge("plugin:window|minimize", good));
  EXPECT_TRUE(acl.judge("plugin:event|listen", good));
  struct Case {
    const char* key;
    Caller caller;
  };
  // The first four keys are refused even to the good caller, because they are not on the list. The
  // other four use permitted keys but spoil one field of the caller each. The error text is the
  // same in both kinds of case and names only the command.
  for (const auto& c :
       {Case{"plugin:window|show", good}, Case{"plugin:window|set_focus", good},
        Case{"plugin:window|unminimize", good}, Case{"plugin:deep-link|register", good},
        Case{"command", Caller{"other", true, true}}, Case{"command", Caller{"main", false, true}},
        Case{"command", Caller{"main", true, false}},
        Case{"plugin:window|minimize", Caller{"second", true, true}}}) {
    auto r = acl.judge(c.key, c.caller);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(message(r.error()), std::string("Command ") + c.key + " not allowed by ACL");
  }
}

TEST(Assets, LookupFallsBackToTheDocumentExceptUnderAssets) {
  auto pack = [](std::string_view s) {
    // n goes in as the room in the buffer and comes back as the compressed length, to which the
    // buffer is then cut.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(),
                          reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data());
    out.resize(n);
    return out;
  };
  auto idx = pack("<html>"), js = pack("x()"), about = pack("about");
  // The number in each entry is the unpacked size: 6 for "<html>", 3 for "x()" and 5 for "about".
  Asset table[] = {{"/index.html", "text/html", 6, idx},
                   {"/assets/app-1.js", "text/javascript", 3, js},
                   {"/about.html", "text/html", 5, about}};
  EXPECT_EQ(find_asset(table, "")->key, "/index.html");
  EXPECT_EQ(find_asset(table, "/")->key, "/index.html");
  EXPECT_EQ(find_asset(table, "/assets/app-1.js")->key, "/assets/app-1.js");
  EXPECT_EQ(find_asset(table, "/about")->key, "/about.html");
  // A path with no asset, such as a route inside the page, gets the document. Under /assets/ a
  // miss stays a miss, so a request for an outdated script is not answered with HTML.
  EXPECT_EQ(find_asset(table, "/chats/42")->key, "/index.html");
  EXPECT_EQ(find_asset(table, "/assets/app-0.js"), nullptr);
  EXPECT_EQ(vl::as_string(*decompress_asset(table[1])), "x()");
  // The data unpacks to 6 bytes but the entry claims 7, and a mismatch must be an error, not a
  // short result.
  Asset bad{"/index.html", "text/html", 7, idx};
  EXPECT_FALSE(decompress_asset(bad));
}

TEST(SingleInstance, SecondLaunchHandsOverAndTheFirstReleasesOnExit) {
  TempDir d;
  auto first = acquire_instance(d.path, Handover{{"prog"}, "/", ""});
  ASSERT_TRUE(first);
  auto* lock = std::get_if<InstanceLock>(&*first);
  ASSERT_NE(lock, nullptr);
  std::optional<Handover> got;
  // The first instance must be accepting while the second launch hands over, so it polls on its
  // own thread, at most 100 times with 20 ms between tries. The main thread reads got only after
  // the join.
  std::thread primary([&] {
    for (int i = 0; i < 100 && !got; ++i) {
      got = lock->accept_one();
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto second = acquire_instance(d.path, Handover{{"prog", "velsora://add/ab"}, "/tmp", "tok"});
  primary.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->argv, (std::vector<std::string>{"prog", "velsora://add/ab"}));
  EXPECT_EQ(got->cwd, "/tmp");
  EXPECT_EQ(got->activation_token, "tok");
  // The lock object is still alive here, so the third launch can become the first instance only
  // because release itself gives the place up.
  lock->release();
  auto third = acquire_instance(d.path, Handover{{"prog"}, "/", ""});
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(*third));
}
