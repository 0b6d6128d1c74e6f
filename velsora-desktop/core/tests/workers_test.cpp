/*
 * Drives an account host over the fake controller and checks three things together: the reply, the
 * files on disk and the account in memory. A test sets hooks or file faults first, then runs a
 * command, wait, restore, erase or close through the shell fixture. Where the order of threads
 * matters, on_enter blocks inside the controller: one promise tells the test that the call has got
 * there, another lets it go on. Hooks are shared with the controllers the fake port makes, so
 * counts and blocks outlast a restore. The last tests cover the device key's store functions and
 * the trimming of relay addresses without a host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <velsora/model/command.hpp>
#include <vl/crypto/encoding.hpp>
#include <vl/webshell/faulty_file_ops.hpp>

#include "fixture.hpp"

using namespace velsora::desktop::core;
using namespace velsora::desktop::core::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CommandWorker, StateChangingCommandPersistsSnapshotAndIdenticalMirror0600) {
  Shell s;
  EXPECT_EQ(s.run(R"({"cmd":"send","peer":")" + std::string(64, 'a') + R"(","text":"hi"})"),
            R"({"ok":true,"result":null})");
  ASSERT_TRUE(fs::exists(s.snapshot()));
  // Each seal draws a fresh nonce, so equal bytes mean that one sealed account went to both files,
  // not that it was sealed twice.
  EXPECT_EQ(slurp(s.snapshot()), slurp(s.mirror()));
  EXPECT_EQ(mode_of(s.snapshot()), 0600u);
  EXPECT_EQ(mode_of(s.mirror()), 0600u);
  EXPECT_EQ(mode_of(s.mirror().parent_path()), 0700u);
  // A write goes to this sibling first and is then renamed into place; one still here would mean
  // the last step did not happen.
  EXPECT_FALSE(fs::exists(vl::webshell::sibling_with_extension(s.snapshot(), "tmp")));
  // Both sides are the account id envelope, one from the file opened again and one from the
  // running host, so this shows that the file opens and holds the right account.
  EXPECT_EQ(s.account_on_disk(s.snapshot()), s.current_account());
  auto first = slurp(s.snapshot());
  (void)s.run(R"({"cmd":"mute","peer":")" + std::string(64, 'a') + R"("})");
  EXPECT_NE(slurp(s.snapshot()), first);  // a fresh nonce every seal
}

TEST(CommandWorker, PersistDecisionFollowsCmdAndChangedFlag) {
  // A body leads to a write when its command name is state-changing or when the controller set its
  // changed flag. So "poll" writes nothing by itself but writes once the fake flags it, while
  // "send" without its arguments writes on the name alone. An object inside an array, text after
  // the object and "Send" with a capital name no state-changing command.
  struct Case {
    const char* body;
    const char* changes;  // command after which the fake sets the changed flag
    bool writes;
  };
  const Case cases[] = {
      {R"({"cmd":"poll"})", "", false},
      {R"({"cmd":"poll"})", "poll", true},
      {R"({"cmd":"mark_read","peer":"x"})", "", false},
      {R"({"cmd":"mark_read","peer":"x"})", "mark_read", true},
      {R"({"cmd":"history","peer":"x"})", "", false},
      {R"({"cmd":"account_id"})", "", false},
      {R"({"cmd":"backup_export","passphrase":"123456789"})", "", false},
      {R"({"cmd":"send"})", "", true},  // undecodable, but "cmd" is state-changing
      {R"([{"cmd":"send"}])", "", false},
      {R"({"cmd":"send"} x)", "", false},
      {R"({"cmd":"Send"})", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // A new shell for each case, since the check is whether a file exists at all and an earlier
    // case's file would answer for a later one.
    Shell s;
    s.hooks->changes = {c.changes};
    (void)s.run(c.body);
    EXPECT_EQ(fs::exists(s.snapshot()), c.writes) << c.body << " / " << c.changes;
    EXPECT_EQ(fs::exists(s.mirror()), c.writes) << c.body;
  }
}

// The shell treats as changing the account exactly the commands that the model defines so,
// whether the body decodes or only names the command.
TEST(CommandWorker, StateChangingCommandsAreThoseTheModelDefines) {
  // Walks the model's own table, so a command added there is checked here without a change to this
  // test.
  for (std::size_t i = 0; i < velsora::model::kCommandCount; ++i) {
    const std::string name(velsora::model::command_name(i));
    const bool changes = velsora::model::command_changes_state(i);
    EXPECT_EQ(is_state_changing_command(R"({"cmd":")" + name + R"("})"), changes) << name;
    // A number where a peer's text belongs keeps such a body from decoding, yet the answer must
    // still follow from the name.
    EXPECT_EQ(is_state_changing_command(R"({"cmd":")" + name + R"(","peer":7})"), changes) << name;
  }
  EXPECT_FALSE(is_state_changing_command(R"({"cmd":"start_notices"})"));
}

// A command sent in its array form is the same command: it is written like the object form.
TEST(CommandWorker, ArrayFormCommandsPersistLikeObjects) {
  for (const char* body : {R"(["mute","p"])", R"(["block","p"])"}) {
    Shell s;
    EXPECT_EQ(s.run(body), R"({"ok":true,"result":null})") << body;
    EXPECT_TRUE(fs::exists(s.snapshot())) << body;
  }
  Shell s;
  (void)s.run(R"(["account_id"])");
  // The array form must not write by its shape: a command that only reads leaves no file in this
  // form either.
  EXPECT_FALSE(fs::exists(s.snapshot()));
}

TEST(CommandWorker, UndecodableBodiesGetTheFixedEnvelope) {
  Shell s;
  for (const char* body :
       {"", "[1]", R"({"cmd":"nope"})", R"({"cmd":"poll"} trailing)", R"({"cmd":"send"})"})
    EXPECT_EQ(s.run(body), R"({"ok":false,"error":"malformed or unknown command"})") << body;
  // This body names a known command and carries its argument, so it gets the text of the check on
  // the id itself instead of the fixed envelope.
  EXPECT_EQ(s.run(R"({"cmd":"add_contact","account_id":"XY"})"),
            R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})");
  EXPECT_THAT(s.run(R"({"cmd":"account_id"})"),
              StartsWith(R"({"ok":true,"result":{"account_id":")"));
}

TEST(CommandWorker, FailedSnapshotWriteKeepsPreviousFilesAndReply) {
  Shell s;
  (void)s.run(R"({"cmd":"block","peer":"p"})");
  // The first command writes both files, so the failures below have earlier contents that they
  // could damage.
  auto before = slurp(s.snapshot());
  auto mirror_before = slurp(s.mirror());
  auto& faulty = s.faulty;
  // The two faults hit different stages: a failed pwrite leaves the temporary file incomplete, a
  // failed rename leaves it complete but not in place. Both must end the same way, with the old
  // files intact and no temporary file left.
  for (auto op : {vl::webshell::FileOp::pwrite, vl::webshell::FileOp::rename}) {
    faulty.fail(op, 1, EACCES);
    ::testing::internal::CaptureStderr();
    // A change that is only in memory is not answered as a success.
    EXPECT_EQ(
        s.run(R"({"cmd":"unblock","peer":"p"})"),
        R"x({"ok":false,"error":"could not save this account (Permission denied)","code":"save_failed"})x");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "velsora-desktop: snapshot persist failed (kept previous snapshot): Permission denied\n");
    EXPECT_EQ(slurp(s.snapshot()), before);
    EXPECT_EQ(slurp(s.mirror()), mirror_before);
    EXPECT_FALSE(fs::exists(vl::webshell::sibling_with_extension(s.snapshot(), "tmp")));
  }
  // A failing mirror is silent and never changes the outcome.
  faulty.fail(vl::webshell::FileOp::rename, 2, EIO);
  ::testing::internal::CaptureStderr();
  (void)s.run(R"({"cmd":"unblock","peer":"p"})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The snapshot is renamed before the mirror, so failing the second rename hits the mirror alone:
  // the snapshot moves on while the mirror keeps its earlier bytes.
  EXPECT_NE(slurp(s.snapshot()), before);
  EXPECT_EQ(slurp(s.mirror()), mirror_before);
  EXPECT_FALSE(fs::exists(vl::webshell::sibling_with_extension(s.mirror(), "tmp")));
}

TEST(CommandWorker, WithoutMirrorPathOnlyTheSnapshotIsWrittenAndADeletedMirrorFolderReturns) {
  Shell s(false);
  (void)s.run(R"({"cmd":"mute","peer":"p"})");
  EXPECT_TRUE(fs::exists(s.snapshot()));
  // The mirror's folder is made by the write that needs it, so without a mirror path not even the
  // folder appears.
  EXPECT_FALSE(fs::exists(s.dir.path / "state"));
  Shell m;
  (void)m.run(R"({"cmd":"mute","peer":"p"})");
  fs::remove_all(m.dir.path / "state");
  (void)m.run(R"({"cmd":"mute","peer":"p"})");
  // The repeated mute is written because of its name, whether or not it altered the account, and
  // that write makes the folder again.
  EXPECT_TRUE(fs::exists(m.mirror()));
}

TEST(CommandWorker, FaultPoisonsTheMutexNothingIsWrittenAndLaterWorkersFault) {
  Shell s;
  s.hooks->fault_on = "send";
  // The fault leaves run while the controller lock is held and so poisons it. The account may be
  // half changed at that point, which is why it must not reach the disk.
  EXPECT_THROW((void)s.run(R"({"cmd":"send","peer":"p","text":"t"})"), vl::Fault);
  EXPECT_FALSE(fs::exists(s.snapshot()));
  try {
    (void)s.run(R"({"cmd":"poll"})");
    // Reached only when poll did not throw. FAIL returns from the test, so the remaining checks do
    // not run on a host in an unexpected state.
    FAIL();
  } catch (const vl::Fault& f) {
    EXPECT_STREQ(f.what(), "controller mutex poisoned");
  }
  EXPECT_THROW((void)s.host->wait_for_delivery(), vl::Fault);
  velsora::desktop::core::AccountId other{};
  // A backup that would open with this passphrase, so the fault below comes from the poisoned lock
  // and not from a bad file.
  auto backup = vl::crypto::base64_encode(FakeControllerPort::make_backup(other, "pass phrase"));
  EXPECT_THROW((void)s.host->restore_backup(backup, "pass phrase"), vl::Fault);
  EXPECT_THROW((void)s.host->erase("local"), vl::Fault);
  // The exit calls this too, so on a poisoned lock it has to return without throwing, and it must
  // leave the disk as it is.
  s.host->close();
  EXPECT_FALSE(fs::exists(s.snapshot()));
}

// The exit waits for the command that holds the lock, and writes nothing the files already hold.
TEST(PersistAtExit, WaitsForARunningCommandAndWritesOnlyWhatIsNotOnDisk) {
  Shell s;
  std::promise<void> entered, release;
  // Shared because std::function needs a lambda that can be copied, and a plain future can only be
  // moved.
  auto gate = release.get_future().share();
  s.hooks->on_enter = [&, gate](std::string_view cmd) {
    if (cmd == "add_contact") {
      // A promise takes one value, so a second add_contact reaching this point would throw. The
      // one sent after the close must therefore be turned away before it gets to the controller.
      entered.set_value();
      gate.wait();
    }
  };
  std::string id(64, 'b');
  std::thread cmd([&] { (void)s.run(R"({"cmd":"add_contact","account_id":")" + id + "\"}"); });
  // The exit thread starts only once the command is inside the controller with the lock held;
  // otherwise the close could come first and the command would be refused.
  entered.get_future().wait();
  std::thread exiting([&] {
    s.host->close();
    s.host->close();
  });
  // Gives the exit thread time to arrive at the lock. A close that went round it would have built
  // a snapshot by now, and the count taken next would not be 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int builds_while_held = s.hooks->snapshot_builds;
  release.set_value();
  cmd.join();
  exiting.join();
  EXPECT_EQ(builds_while_held, 0);
  EXPECT_EQ(s.hooks->snapshot_builds, 1);  // the command's own write; the exits find it on disk
  auto c = s.port->restore_controller("", *vl::webshell::posix_file_ops().read_all(s.snapshot()),
                                      s.device_key);
  ASSERT_TRUE(c);
  // The contact was added by the command that the exit waited for, so finding it in the file shows
  // that its change was not lost.
  EXPECT_EQ((*c)->contact_ids(), std::vector<std::string>{id});

  // Nothing that needs the controller starts after the exit's persist: what it did would be
  // lost with the process.
  EXPECT_EQ(s.run(R"({"cmd":"add_contact","account_id":")" + std::string(64, 'c') + "\"}"),
            R"({"ok":false,"error":"Velsora is closing"})");
  EXPECT_FALSE(s.host->wait_for_delivery());
  velsora::desktop::core::AccountId other{};
  other.raw()[0] = 9;
  auto backup = vl::crypto::base64_encode(FakeControllerPort::make_backup(other, "pass phrase"));
  EXPECT_FALSE(s.host->restore_backup(backup, "pass phrase"));
  // The refused command, wait and restore built no snapshot, so the count stays at the one from
  // before the close.
  EXPECT_EQ(s.hooks->snapshot_builds, 1);
  EXPECT_EQ(s.current_account(), Shell::account_hex(**c));
}

TEST(DeliveryWait, LongPollRunsWithoutTheLockAndZeroAccountDoesNotAsk) {
  Shell s;
  std::promise<void> in_wait, release;
  auto gate = release.get_future().share();
  s.hooks->on_enter = [&, gate](std::string_view what) {
    if (what == "wait_relay") {
      in_wait.set_value();
      gate.wait();
    }
  };
  auto waiting = std::async(std::launch::async, [&] { return s.host->wait_for_delivery(); });
  in_wait.get_future().wait();
  // This thread releases the poll only afterwards, so if the wait held the lock the test would
  // hang here. The first ten characters are enough to tell a success.
  EXPECT_EQ(s.run(R"({"cmd":"account_id"})").substr(0, 10), R"({"ok":true)");  // not held up
  release.set_value();
  EXPECT_TRUE(waiting.get());
  // Cleared once the first wait has ended, because a second pass through the hook would set the
  // same promise again and throw.
  s.hooks->on_enter = nullptr;
  s.hooks->wait_answer = false;
  EXPECT_FALSE(s.host->wait_for_delivery());
  EXPECT_EQ(s.hooks->wait_calls, 2);
}

TEST(RestoreBackup, RestoresSwapsAndPersistsUnderTheDeviceKey) {
  Shell s;
  velsora::desktop::core::AccountId other{};
  other.raw()[0] = 0x42;
  auto file = vl::crypto::base64_encode(FakeControllerPort::make_backup(other, "correct horse"));
  ASSERT_TRUE(s.host->restore_backup(file, "correct horse"));
  // The id is 32 bytes written as 64 hex digits: the first byte 0x42 gives "42", and the other 31
  // zero bytes give 62 zeros.
  std::string want = R"({"ok":true,"result":{"account_id":"42)" + std::string(62, '0') + "\"}}";
  EXPECT_EQ(s.current_account(), want);
  // The file is opened with the device key, so the restored account was sealed anew and not stored
  // as the passphrase-sealed backup.
  EXPECT_EQ(s.account_on_disk(s.snapshot()), want);
  EXPECT_EQ(slurp(s.snapshot()), slurp(s.mirror()));
  // The backup's sessions are those of its export: the restored account starts new ones.
  EXPECT_EQ(s.hooks->session_restarts, 1);
}

TEST(RestoreBackup, FailuresLeaveAccountAndFilesUntouched) {
  Shell s;
  (void)s.run(R"({"cmd":"mute","peer":"p"})");
  auto before = slurp(s.snapshot());
  auto account = s.current_account();
  velsora::desktop::core::AccountId other{};
  auto good = vl::crypto::base64_encode(FakeControllerPort::make_backup(other, "correct horse"));
  struct Case {
    std::string data, pass, error;
  };
  // Text that is not strict base64 gets "invalid backup file"; bytes that decode but do not open
  // get the other message. The cut case keeps half the text, rounded down to whole groups of four:
  // 108 characters give 108 / 8 * 4 = 52, which still decodes. The case without padding needs an
  // encoding that ends in "=", since otherwise find returns npos and substr keeps it whole.
  const Case cases[] = {
      {good, "wrong horse", "backup could not be opened (wrong passphrase or damaged file)"},
      {good + "\n", "correct horse", "invalid backup file"},
      {good.substr(0, good.find('=')), "correct horse", "invalid backup file"},
      {"", "correct horse", "backup could not be opened (wrong passphrase or damaged file)"},
      {vl::crypto::base64_encode(vl::to_bytes("FAKEBAK2" + std::string(40, 'x'))), "x",
       "backup could not be opened (wrong passphrase or damaged file)"},
      // Cut short inside its sealed body.
      {good.substr(0, good.size() / 8 * 4), "correct horse",
       "backup could not be opened (wrong passphrase or damaged file)"},
  };
  for (const auto& c : cases) {
    auto r = s.host->restore_backup(c.data, c.pass);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.error);
  }
  // A file that is not there is no wrong passphrase.
  auto missing = s.host->restore_backup_file(s.snapshot().parent_path() / "no.velsbak", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "could not read the backup file (No such file or directory)");
  EXPECT_EQ(s.hooks->session_restarts, 0);  // nothing was rebuilt, nobody told
  auto& faulty = s.faulty;
  // The backup is good and arrives as text, so the failing open belongs to the snapshot's write.
  // An account that could not be saved must not stay in memory either, so the old one has to
  // answer afterwards.
  faulty.fail(vl::webshell::FileOp::open, 1, EACCES);
  auto r = s.host->restore_backup(good, "correct horse");
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "snapshot persist failed: Permission denied");
  EXPECT_EQ(s.current_account(), account);
  EXPECT_EQ(slurp(s.snapshot()), before);
}

TEST(RestoreBackup, ACommandDuringTheDerivationIsAnsweredByTheOldAccount) {
  // The fake derivation is instant; the lock order is what matters: nothing is held before
  // the swap, so a command blocked inside the controller does not stop the decoding.
  Shell s;
  auto account = s.current_account();
  velsora::desktop::core::AccountId other{};
  other.raw()[1] = 7;
  auto good = vl::crypto::base64_encode(FakeControllerPort::make_backup(other, "correct horse"));
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  s.hooks->on_enter = [&, gate](std::string_view cmd) {
    if (cmd == "account_id") {
      entered.set_value();
      gate.wait();
    }
  };
  std::string seen;
  std::thread cmd([&] { seen = s.run(R"({"cmd":"account_id"})"); });
  // From here the command holds the lock, so the restore can do its decoding but has to wait
  // before it swaps the account.
  entered.get_future().wait();
  auto restoring =
      std::async(std::launch::async, [&] { return s.host->restore_backup(good, "correct horse"); });
  release.set_value();
  cmd.join();
  EXPECT_TRUE(restoring.get());
  // The command entered before the swap and finishes on the controller it started with, even
  // though a restore was asked for meanwhile.
  EXPECT_EQ(seen, account);
  s.hooks->on_enter = nullptr;
  EXPECT_NE(s.current_account(), account);
}

TEST(Erase, LocalEraseRemovesKeyAndEveryFileAndNothingIsWrittenAfterwards) {
  Shell s;
  (void)s.run(R"({"cmd":"mute","peer":"p"})");
  // Leftovers of earlier runs are planted beside the real files: each could hold account data, so
  // an erase must take them as well.
  std::ofstream(vl::webshell::sibling_with_extension(s.snapshot(), "unreadable")) << "x";
  std::ofstream(vl::webshell::sibling_with_extension(s.snapshot(), "tmp")) << "x";
  std::ofstream(vl::webshell::sibling_with_extension(s.mirror(), "tmp")) << "x";
  (void)s.run(R"({"cmd":"add_contact","account_id":")" + std::string(64, 'c') + "\"}");
  ASSERT_TRUE(s.host->erase("Everyone"));
  EXPECT_EQ(s.store.size(), 0u);
  EXPECT_TRUE(s.hooks->deletes_sent.empty());  // not exactly "everyone": local only
  for (auto ext : {"bin", "tmp", "unreadable"})
    EXPECT_FALSE(fs::exists(vl::webshell::sibling_with_extension(s.snapshot(), ext))) << ext;
  EXPECT_FALSE(fs::exists(s.mirror()));
  EXPECT_FALSE(fs::exists(vl::webshell::sibling_with_extension(s.mirror(), "tmp")));
  // The account in memory still answers after the erase, and the missing write is no error here,
  // unlike a write that fails.
  EXPECT_EQ(s.run(R"({"cmd":"mute","peer":"p"})"), R"({"ok":true,"result":null})");
  s.host->close();
  s.host->close();
  // Looks at the whole folder and not at known names, so a file written under any name by the
  // command or the two closes would show.
  EXPECT_TRUE(fs::is_empty(s.snapshot().parent_path()));
  EXPECT_FALSE(fs::exists(s.mirror()));
  // A restore racing the erase must not report success for an account that is not on disk.
  velsora::desktop::core::AccountId other{};
  auto r = s.host->restore_backup(
      vl::crypto::base64_encode(FakeControllerPort::make_backup(other, "pass phrase")),
      "pass phrase");
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()),
            "this account was erased; restart Velsora before restoring a backup");
  EXPECT_FALSE(fs::exists(s.snapshot()));
}

TEST(Erase, EveryoneTellsReachableContactsThenEndsGroups) {
  Shell s;
  std::string a(64, 'a'), b(64, 'b');
  (void)s.run(R"({"cmd":"add_contact","account_id":")" + a + "\"}");
  (void)s.run(R"({"cmd":"add_contact","account_id":")" + b + "\"}");
  (void)s.run(R"({"cmd":"create_group","name":"g","members":[")" + a + "\"]}");
  s.hooks->unreachable = {a};
  ASSERT_TRUE(s.host->erase("everyone"));
  // Only b is recorded: the failed delete to a is skipped over, and the erase goes on to the
  // groups and the files.
  EXPECT_EQ(s.hooks->deletes_sent, std::vector<std::string>{b});
  EXPECT_EQ(s.hooks->groups_left.size(), 1u);
  EXPECT_FALSE(fs::exists(s.snapshot()));
}

TEST(Erase, KeychainRefusalLeavesEverything) {
  Shell s;
  (void)s.run(R"({"cmd":"mute","peer":"p"})");
  // The store refuses every call until this text is cleared again, which is why the later checks
  // come after the empty fail_with.
  s.store.fail_with("The collection is locked");
  auto r = s.host->erase("everyone");
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()),
            "could not remove the device key from the OS keychain (keychain backend error: The "
            "collection is "
            "locked); nothing was deleted \u2014 unlock your system keychain and try again");
  s.store.fail_with("");
  EXPECT_EQ(s.store.size(), 1u);
  // The snapshot can be opened only with the key, so the two have to survive together when the key
  // cannot be removed.
  EXPECT_TRUE(fs::exists(s.snapshot()));
  (void)s.run(R"({"cmd":"mute","peer":"p"})");
  EXPECT_TRUE(fs::exists(s.mirror()));
  // With no key entry at all the erase still succeeds.
  (void)s.store.remove("com.velsora.messaging", "device-root");
  EXPECT_TRUE(s.host->erase("local"));
}

TEST(DeviceKey, LoadProvisionDeleteOverTheStoreContract) {
  vl::secretstore::FakeSecretStore store;
  DeviceKeySource src;
  auto missing = load_device_key(store, src);
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "no device key provisioned");
  auto key = vl::crypto::os_random().secret<32>();
  ASSERT_TRUE(provision_device_key(store, src, key));
  // A second key must not replace the first, because whatever was sealed under the first could
  // then no longer be opened.
  auto again = provision_device_key(store, src, vl::crypto::os_random().secret<32>());
  ASSERT_FALSE(again);
  EXPECT_EQ(message(again.error()), "a device key is already provisioned");
  auto loaded = load_device_key(store, src);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(std::equal(key.view().begin(), key.view().end(), loaded->view().begin()));
  // Lengths just below and just above 32, and no bytes at all. Such an entry is reported as
  // damaged and still blocks provisioning, so it is not quietly replaced by a new key.
  for (std::size_t n : {0u, 31u, 33u}) {
    (void)store.write(src.service, src.account, vl::Bytes(n, 1));
    auto bad = load_device_key(store, src);
    ASSERT_FALSE(bad);
    EXPECT_EQ(message(bad.error()), "stored device key is not 32 bytes");
    EXPECT_FALSE(provision_device_key(store, src, key));
  }
  ASSERT_TRUE(delete_device_key(store, src));
  // The second delete finds no entry and still succeeds, so an erase can be repeated.
  ASSERT_TRUE(delete_device_key(store, src));
  EXPECT_FALSE(load_device_key(store, src));
  store.fail_with("locked");
  // A store that fails must not look like one without a key: start-up makes a new key only when
  // none is found.
  EXPECT_THAT(message(load_device_key(store, src).error()), StartsWith("keychain backend error: "));
  EXPECT_THAT(message(provision_device_key(store, src, key).error()),
              StartsWith("keychain backend error: "));
  EXPECT_THAT(message(delete_device_key(store, src).error()),
              StartsWith("keychain backend error: "));
}

TEST(RelayUrl, TrailingSlashesAreTrimmedForTransports) {
  // Only slashes at the end go, however many there are; the two after the scheme stay. Text made
  // of slashes alone becomes empty.
  EXPECT_EQ(trim_relay_url("https://r.example///"), "https://r.example");
  EXPECT_EQ(trim_relay_url("///"), "");
  EXPECT_EQ(trim_relay_url(""), "");
}
