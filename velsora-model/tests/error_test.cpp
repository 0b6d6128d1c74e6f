/*
 * Fixes the exact wording of each application error and the ways one is built: from a bare kind,
 * from a factory taking a payload text, or, for a failed save, from two texts. The wording comes
 * from message() or is appended to a caller's string by fmt_app_error().
 */
#include <gtest/gtest.h>

#include <velsora/model/error.hpp>

namespace velsora::model {
namespace {

TEST(AppError, EveryVariantRendersItsFixedText) {
  struct Case {
    AppError error;
    std::string_view text;
  };
  // Rows stand in the order of the AppErrorKind values, because the loop below takes a row's index
  // as its kind. A new kind needs its row at the same position, and the static_assert stops the
  // build when the number of rows and kAppErrorKinds differ.
  const Case cases[] = {
      {AppError::client("session error: pickle invalid"),
       "client error: session error: pickle invalid"},
      {AppError::transport("relay rejected the request: quota"),
       "transport failed: relay rejected the request: quota"},
      {AppError(AppErrorKind::NoSessionOrCard), "no session or contact card for that peer"},
      {AppError(AppErrorKind::BadAccountId), "account id must be 32-byte lowercase hex"},
      {AppError(AppErrorKind::SnapshotRestore), "encrypted snapshot could not be restored"},
      {AppError(AppErrorKind::Blocked), "that contact is blocked"},
      {AppError(AppErrorKind::BadAttachmentData), "attachment data is not valid base64"},
      {AppError(AppErrorKind::AttachmentSize),
       "attachment is empty or larger than the 4 MiB limit"},
      {AppError(AppErrorKind::BackupOpen),
       "backup could not be opened (wrong passphrase or damaged file)"},
      {AppError(AppErrorKind::BackupPassphraseTooShort),
       "backup passphrase must be at least 9 characters"},
      {AppError::group("group engine init failed: no key package"),
       "group error: group engine init failed: no key package"},
      {AppError::save("No space left on device", "nothing was sent"),
       "could not save this account (No space left on device); nothing was sent"},
  };
  static_assert(std::size(cases) == kAppErrorKinds);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(message(cases[i].error), cases[i].text) << "variant " << i;
  }
  EXPECT_EQ(message(AppError(AppErrorKind::BadAccountId)).size(), 40u);
}

// With an empty payload the prefix keeps its trailing space, and spaces or a newline inside a
// payload are passed on untrimmed.
TEST(AppError, PayloadsFollowTheirPrefixUnchanged) {
  EXPECT_EQ(message(AppError::transport("")), "transport failed: ");
  EXPECT_EQ(message(AppError::group("")), "group error: ");
  EXPECT_EQ(message(AppError::client("  x\n")), "client error:   x\n");
}

TEST(AppError, FmtAppendsToTheSink) {
  std::string sink = "restore: ";
  std::string& same = fmt_app_error(AppError(AppErrorKind::Blocked), sink);
  // The returned reference is the sink itself, so a caller can go on appending to it; text already
  // there stays in front.
  EXPECT_EQ(&same, &sink);
  EXPECT_EQ(sink, "restore: that contact is blocked");
}

}  // namespace
}  // namespace velsora::model
