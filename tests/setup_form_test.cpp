/*
 * Checks the setup form by calling its field validators directly, without a terminal. The
 * validators do more than judge an answer: they resolve names through the directory and store what
 * they find in the shared InitValues, which later fields read. The first fixture provides accounts
 * and a directory for resolveAccountList. The second adds an owner, builds the form around those
 * values and replaces the login with a function that records each try, so tests can compare
 * returned messages, stored values and login counts.
 */
#include "cli/setup_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "atproto/identity.h"
#include "base/context.h"
#include "sandbox.h"

namespace oxel {
namespace {

using ::testing::ElementsAre;
using testing::Sandbox;
using ::testing::StartsWith;

// A sandbox with three accounts, and a directory that resolves through its
// PLC directory only.
class SetupFormTest : public ::testing::Test {
 protected:
  // Starts three accounts, which tests name by index through did(); the value tests take 0 as the
  // owner and 1 and 2 as the others.
  void SetUp() override {
    Result<std::unique_ptr<Sandbox>> started = Sandbox::start({.accounts = 3});
    ASSERT_TRUE(started) << started.error().text();
    // The sandbox has to be in its member before the next lines read the PLC address from it.
    sandbox_ = std::move(*started);
    IdentitySettings settings;
    settings.plcUrl = sandbox_->env().at("OXEL_PLC_URL");
    directory_ = std::make_unique<IdentityDirectory>(std::move(settings));
  }

  std::string did(std::size_t index) const { return sandbox_->accounts().at(index).did; }

  Context context_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<IdentityDirectory> directory_;
};

TEST_F(SetupFormTest, AccountListKeepsTypedOrderAndEachAccountOnce) {
  struct Case {
    std::string text;
    std::vector<AccountOption> accounts;
  };
  // The entries are typed as DIDs, so both members of each expected AccountOption are the same
  // text.
  const Case cases[] = {
      {.text = "", .accounts = {}},
      {.text = " ,  , ", .accounts = {}},
      // Empty pieces between and after the names are skipped; blanks around a
      // name are not part of its label.
      {.text = " " + did(1) + " ,, " + did(2) + ",", .accounts = {{did(1), did(1)}, {did(2), did(2)}}},
      // Typed twice: offered once, as first typed.
      {.text = did(2) + "," + did(1) + ",  " + did(2), .accounts = {{did(2), did(2)}, {did(1), did(1)}}},
  };
  for (const Case& c : cases) {
    Result<std::vector<AccountOption>> accounts = resolveAccountList(context_, *directory_, c.text);
    ASSERT_TRUE(accounts) << c.text << ": " << accounts.error().text();
    EXPECT_EQ(*accounts, c.accounts) << c.text;
  }
}

TEST_F(SetupFormTest, OneUnresolvableEntryFailsTheWholeList) {
  struct Case {
    std::string text;
    std::string message;  // the start of it
  };
  const std::string unknown = "did:plc:aaaaaaaaaaaaaaaaaaaaaaaa";
  // The quoted entry in the message shows which piece failed, with its blanks removed. In both
  // cases did(1) would resolve by itself, yet no partial list comes back.
  const Case cases[] = {
      {.text = did(1) + ", " + unknown + " ," + did(2),
       .message = "\"" + unknown + "\": resolving " + unknown + ": DID not found"},
      {.text = did(1) + ", bad_name", .message = "\"bad_name\": \"bad_name\" is not a valid handle or DID: "},
  };
  for (const Case& c : cases) {
    Result<std::vector<AccountOption>> accounts = resolveAccountList(context_, *directory_, c.text);
    ASSERT_FALSE(accounts) << c.text;
    EXPECT_THAT(accounts.error().text(), StartsWith(c.message));
  }
}

// The run's values as the form's fields see them, with the owner resolved the
// way a command-line argument is.
class SetupFormValuesTest : public SetupFormTest {
 protected:
  // The base SetUp must run first, since it creates the sandbox and directory used here. The owner
  // is filled in before newSetupForm, which decides from the values whether to ask for a handle.
  void SetUp() override {
    SetupFormTest::SetUp();
    values_.owner = did(0);
    Result<ResolvedIdentity> owner = directory_->lookup(context_, did(0));
    ASSERT_TRUE(owner) << owner.error().text();
    values_.ident = std::move(*owner);
    // Stands in for a real login and knows three kinds of password: "right" succeeds,
    // "interrupted" ends as a canceled run does, and anything else is refused as a PDS would
    // refuse it.
    form_ = newSetupForm(context_, *directory_, values_, [this](const std::string& user, const std::string& password) {
      tried_.push_back(user + " " + password);
      if (password == "interrupted") return Status(fail(canceledError()));
      if (password != "right")
        return Status(fail(Error(
            XrpcError{.status = 401, .name = "AuthenticationRequired", .message = "Invalid identifier or password"})));
      return Status{};
    });
    // The accessors below index the groups without a check, so a form of another size has to stop
    // the test here.
    ASSERT_EQ(form_.groups.size(), 5u);
  }

  // The groups are handle 0, domain 1, other accounts 2, account choice 3 and password 4. std::get
  // throws if a group holds the other kind of field, so moving a question shows up at once.
  const TextField& text(std::size_t group) const { return std::get<TextField>(form_.groups[group].field); }
  const MultiSelect& select() const { return std::get<MultiSelect>(form_.groups[3].field); }

  // The form's validators write to this object, so it is declared above form_ and outlives it.
  InitValues values_;
  Form form_;
  std::vector<std::string> tried_;  // "OWNER PASSWORD" of every login tried
};

TEST_F(SetupFormValuesTest, OtherAccountsPutTheOwnerFirstAndCheckEveryone) {
  // The owner typed again is not offered twice.
  ASSERT_TRUE(text(2).validate(did(2) + "," + did(0) + "," + did(1)));
  // Typed as 2, 0, 1 and stored as 0, 2, 1: the owner moves to the front and the rest keep their
  // typed order.
  EXPECT_THAT(values_.accountOpts,
              ElementsAre(AccountOption{did(0), did(0)}, AccountOption{did(2), did(2)}, AccountOption{did(1), did(1)}));
  EXPECT_THAT(values_.accounts, ElementsAre(did(0), did(2), did(1)));
  // The choice field follows the values just stored, and every account starts out selected.
  EXPECT_THAT(select().options(),
              ElementsAre(Option{did(0), did(0), true}, Option{did(2), did(2), true}, Option{did(1), did(1), true}));

  // A refused answer leaves the last good state alone.
  Status refused = text(2).validate(did(1) + ",did:plc:aaaaaaaaaaaaaaaaaaaaaaaa");
  // did(1) in this answer is good, but the unknown DID refuses the whole of it, so nothing is
  // stored.
  ASSERT_FALSE(refused);
  EXPECT_EQ(values_.accountOpts.size(), 3u);
  EXPECT_THAT(values_.accounts, ElementsAre(did(0), did(2), did(1)));

  // A blank answer offers the owner alone.
  ASSERT_TRUE(text(2).validate(""));
  EXPECT_THAT(values_.accountOpts, ElementsAre(AccountOption{did(0), did(0)}));
  EXPECT_THAT(values_.accounts, ElementsAre(did(0)));
}

TEST_F(SetupFormValuesTest, FieldValidatorsRefuseWithTheirMessages) {
  struct Case {
    std::function<Status()> validate;
    std::string message;  // the start of it
  };
  // Each case wraps its call in a function, because the text fields and the choice field take
  // different arguments.
  const Case cases[] = {
      {.validate = [&] { return text(0).validate(""); }, .message = "a handle or DID is required"},
      // Blanks are an answer, just not a valid one.
      {.validate = [&] { return text(0).validate("  "); }, .message = "\"  \" is not a valid handle or DID: "},
      {.validate = [&] { return text(1).validate("https://oxel.example.com"); },
       .message = "not a bare domain — no scheme, path, port, or trailing slash"},
      {.validate = [&] { return text(1).validate("oxel.example.com/"); },
       .message = "not a bare domain — no scheme, path, port, or trailing slash"},
      {.validate = [&] { return text(1).validate("oxel.example.com:8443"); },
       .message = "not a bare domain — no scheme, path, port, or trailing slash"},
      {.validate = [&] { return text(1).validate("me@oxel.example.com"); },
       .message = "not a bare domain — no scheme, path, port, or trailing slash"},
      {.validate = [&] { return select().validate({}); }, .message = "at least one account is required"},
  };
  for (const Case& c : cases) {
    Status status = c.validate();
    ASSERT_FALSE(status) << c.message;
    EXPECT_THAT(status.error().text(), StartsWith(c.message));
  }
  // The domain may be left empty, and capitals in it are accepted.
  EXPECT_TRUE(text(1).validate(""));
  EXPECT_TRUE(text(1).validate("Oxel.Example.com"));
  EXPECT_TRUE(select().validate({did(0)}));
}

TEST_F(SetupFormValuesTest, RefusedPasswordIsAskedForAgainUntilTheTriesAreUsedUp) {
  // The parts shared by the refusals. Only the count between them changes, and with it "tries" or
  // "try".
  const std::string refused =
      "Couldn't log in (AuthenticationRequired: Invalid identifier or password) — type the password again ";
  const std::string orEnter = ", or press enter to print the record instead";
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> messages;  // one per answer; empty: accepted
    std::size_t logins;
  };
  // There are three tries. The first refusal leaves 2 and the second leaves 1; the third returns
  // no message, since one would keep the form asking.
  const Case cases[] = {
      {.answers = {"right"}, .messages = {""}, .logins = 1},
      // Enter alone prints the record: no login at all.
      {.answers = {""}, .messages = {""}, .logins = 0},
      {.answers = {"wrong", "right"}, .messages = {refused + "(2 tries left)" + orEnter, ""}, .logins = 2},
      {.answers = {"wrong", ""}, .messages = {refused + "(2 tries left)" + orEnter, ""}, .logins = 1},
      // The last refusal lets the form end, for the record to be printed.
      {.answers = {"wrong", "wrong", "wrong"},
       .messages = {refused + "(2 tries left)" + orEnter, refused + "(1 try left)" + orEnter, ""},
       .logins = 3},
      // A signal during a login is no refusal, not even on the last try.
      {.answers = {"wrong", "wrong", "interrupted"},
       .messages = {refused + "(2 tries left)" + orEnter, refused + "(1 try left)" + orEnter, canceledError().text()},
       .logins = 3},
  };
  for (const Case& c : cases) {
    // The count of refusals lives in values_ and outlasts a case. Without the reset, a case after
    // three refusals would begin with no tries left.
    values_.refusedPasswords = 0;
    tried_.clear();
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      Status answered = text(4).validate(c.answers[i]);
      // An accepted answer counts as an empty message, which is how the table marks it.
      EXPECT_EQ(answered ? "" : answered.error().text(), c.messages[i]) << i;
    }
    EXPECT_EQ(tried_.size(), c.logins);
    for (const std::string& login : tried_) EXPECT_THAT(login, StartsWith(did(0) + " ")) << "logged in as the owner";
  }
}

TEST_F(SetupFormValuesTest, HandleAnswerReplacesTheOwner) {
  ASSERT_TRUE(text(0).validate(did(1)));
  // The owner from SetUp was did(0), so finding did(1) here shows that the validator stored the
  // identity it resolved.
  EXPECT_EQ(values_.ident->did, did(1));
}

TEST_F(SetupFormValuesTest, OwnerFromTheCommandLineHidesOnlyTheHandleQuestion) {
  std::vector<bool> hidden;
  for (const Group& group : form_.groups) hidden.push_back(group.hidden);
  EXPECT_THAT(hidden, ElementsAre(true, false, false, false, false));

  InitValues noOwner;
  // The login function can be empty because this form is only built and no password is ever
  // checked with it.
  Form asked = newSetupForm(context_, *directory_, noOwner, {});
  EXPECT_FALSE(asked.groups.front().hidden);
}

}  // namespace
}  // namespace oxel
