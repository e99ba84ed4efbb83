// The start-up check and the install command against our local HTTPS server, with release keys
// made by the signing tool: what the page hears, what the log says, and that only a good update
// replaces the installed program, which then runs in place of the process with its arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "app/src/updater.h"
#include "platform/core/log.h"
#include "platform/update/minisign.h"
#include "platform/update/testing/update_server_suite.h"

namespace nuvela::updater {
namespace {

using net::testing::Reply;
using update::testing::SigningKey;
using update::testing::TempDir;

// Collects the log lines of the updater's target.
class LogCapture {
 public:
  // Makes this object the receiver of log output. The write callback keeps a pointer to the
  // object, so the subscriber must not outlive it; the destructor takes it out again.
  LogCapture() {
    log::Subscriber s;
    // Debug level is needed because the check with no endpoint configured reports at DEBUG, and a
    // stricter filter would hide that line.
    s.filter = *log::Filter::parse("debug");
    // Without colour codes the level, target and message form one unbroken string, which the tests
    // look for with find().
    s.color = false;
    s.write = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // Lines from other targets, such as the network code, are dropped here, so a test can demand
      // exactly one line from the updater.
      if (line.find(kLogTarget) != std::string_view::npos) lines_.emplace_back(line);
    };
    log::replace_for_tests(std::move(s));
  }
  // The destructor body runs before the members are destroyed, so the callback is detached while
  // mutex_ and lines_ still exist.
  ~LogCapture() { log::replace_for_tests(std::nullopt); }
  // Returns a copy made under the lock, so the caller can go through it while logging continues.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Event {
  std::string name;
  std::string payload;
};

class UpdaterCommands : public update::testing::UpdateServerSuite {
 protected:
  UpdaterSettings settings() const { return settings_for_server<UpdaterSettings>(); }
  // Publishes a manifest whose url is the same /files/nuvela for any version. The signature goes
  // in as given: the start-up tests pass just "sig" and still expect the event, so that check does
  // not depend on it. Null notes leave the key out altogether, which the page receives as
  // "body":null.
  void offer(const std::string& version, const std::string& signature, const char* notes = nullptr) {
    nlohmann::json j = {{"version", version}, {"url", server_->base_url() + "/files/nuvela"}, {"signature", signature}};
    if (notes) j["notes"] = notes;
    server_->set_reply(manifest_path(), Reply::json(200, j.dump()));
  }
  // Signs `bytes` with `key` and serves them as the update file; returns the signature.
  std::string serve_release(const std::string& bytes, const SigningKey& key) {
    server_->set_reply("/files/nuvela", Reply::json(200, bytes));
    return keys_->sign_release(bytes, key);
  }
  // Runs the check and flattens each event to text. The payload is an ordered_json, so dump()
  // keeps the order in which keys were inserted and the tests can compare whole strings. The
  // callback refers to a local vector and is valid only during this call.
  std::vector<Event> check(const UpdaterSettings& s) {
    std::vector<Event> events;
    check_for_update(s, [&](std::string_view name, const nlohmann::ordered_json& payload) {
      events.push_back({std::string(name), payload.dump()});
    });
    return events;
  }
};

TEST(UpdaterBuildSettings, AreUsable) {
  const UpdaterSettings s = UpdaterSettings::from_build();
  EXPECT_EQ(s.current_version, "0.3.3");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.endpoint.rfind("https://", 0), 0u) << s.endpoint;
  const std::string pattern = "/update/{{target}}/{{arch}}/{{current_version}}";
  // Compares only the tail, leaving the host free. The double-braced placeholders are still
  // literal text in the settings at this point.
  EXPECT_EQ(s.endpoint.substr(s.endpoint.size() - pattern.size()), pattern);
  EXPECT_EQ(s.public_key.size(), 152u);
  EXPECT_TRUE(update::PublicKey::parse(s.public_key).ok());
}

TEST_F(UpdaterCommands, StartUpCheckTellsThePageOnlyOfANewerVersion) {
  // `serve` is a function rather than a ready reply because the cases share one server: each sets
  // its manifest only when its turn comes.
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::vector<std::string> events;  // "name payload"
    std::string log;                  // the one updater log line, from its level on
  };
  const Case cases[] = {
      {"newer with notes", [&] { offer("0.3.4", "sig", "Moins de latence"); },
       {R"(update-available {"version":"0.3.4","body":"Moins de latence"})"}, R"(INFO nuvela::updater: Update available version="0.3.4")"},
      {"newer without notes", [&] { offer("0.4.0", "sig"); },
       {R"(update-available {"version":"0.4.0","body":null})"}, R"(INFO nuvela::updater: Update available version="0.4.0")"},
      {"same version", [&] { offer("0.3.3", "sig"); }, {}, "INFO nuvela::updater: NUVELA is up to date"},
      {"no content", [&] { server_->set_reply(manifest_path(), Reply::json(204, "")); }, {},
       "INFO nuvela::updater: NUVELA is up to date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    // A new capture for each case, so the count below covers this case alone; it is detached at
    // the end of the iteration.
    LogCapture log;
    std::vector<std::string> seen;
    for (const Event& e : check(settings())) seen.push_back(e.name + " " + e.payload);
    EXPECT_EQ(seen, c.events);
    std::vector<std::string> lines = log.lines();
    // Must stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
}

TEST_F(UpdaterCommands, StartUpCheckFailuresOnlyLog) {
  {
    // Server down: one warning, no event.
    UpdaterSettings s = settings();
    s.endpoint = "https://127.0.0.1:" + std::to_string(net::testing::closed_port()) + "/update/{{current_version}}";
    LogCapture log;
    EXPECT_TRUE(check(s).empty());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected text ends in ": " because the underlying cause follows it and is left open
    // here.
    EXPECT_NE(lines[0].find("WARN nuvela::updater: Update check failed: Update server unreachable: "), std::string::npos)
        << lines[0];
  }
  {
    // No endpoint in the build: a debug line only.
    UpdaterSettings s = settings();
    s.endpoint.clear();
    LogCapture log;
    EXPECT_TRUE(check(s).empty());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG nuvela::updater: Updater not configured: no update endpoint configured"), std::string::npos)
        << lines[0];
  }
}

// Each case makes install_update fail in a different way, then passes the same checks: the
// expected error, the old program's bytes unchanged, no additional file in its folder and no call
// to before_restart.
TEST_F(UpdaterCommands, InstallRefusesAndChangesNothing) {
  const std::string old_program = "#!/bin/sh\necho old\n";
  const std::string good = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
  };
  const Case cases[] = {
      {"up to date", [&] { offer("0.3.3", serve_release(good, keys_->ours)); }, "No update available"},
      {"no content", [&] { server_->set_reply(manifest_path(), Reply::json(204, "")); }, "No update available"},
      {"tampered file",
       [&] {
         // The order matters: serve_release also sets the reply for this path, so the altered file
         // has to be put in afterwards. Both scripts are 19 bytes long, so the size cannot give
         // the swap away and only the signature can.
         offer("0.3.4", serve_release(good, keys_->ours));
         server_->set_reply("/files/nuvela", Reply::json(200, "#!/bin/sh\necho pwn\n"));
       },
       "Update signature does not match the file"},
      {"wrong key id", [&] { offer("0.3.4", serve_release(good, keys_->theirs)); }, "Update signed with another key"},
      {"bad global signature",
       [&] {
         std::string sig = serve_release(good, keys_->ours);
         // Both texts are 14 characters long, so nothing else in the signature moves. The file's
         // own signature still matches and only the trusted comment is altered. If the expected
         // text were absent, replace() would throw on npos instead of letting the case run with an
         // unaltered signature.
         sig.replace(sig.find("NUVELA release"), 14, "NUVELA 0.3.4  ");
         offer("0.3.4", sig);
       },
       "Update signature's trusted comment does not verify"},
      {"server down", [&] { server_->set_reply(manifest_path(), Reply::close()); }, "Update server unreachable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    // A folder for each case keeps the entry count below independent of earlier cases.
    TempDir dir;
    UpdaterSettings s = settings();
    s.program = dir / "nuvela";
    update::testing::write_file(s.program, old_program);
    bool restarted = false;
    s.before_restart = [&] { restarted = true; };
    Status r = install_update(s);
    ASSERT_FALSE(r.ok());
    // A prefix match, because the "unreachable" error goes on with a cause that varies.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    EXPECT_EQ(update::testing::read_file(s.program), old_program);
    // Counts the folder's entries: 1 means the program alone, so a partial download or backup left
    // beside it would fail the case.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_FALSE(restarted);
  }
}

// Runs `body` in a child process and returns what it wrote to the pipe and its exit status.
std::pair<std::string, int> in_child(const std::function<void(int out)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // If `body` returns, _exit(0) ends the child without running the test framework's exit
    // handlers a second time.
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no real exit code (0 to 255) can equal.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(UpdaterCommands, GoodUpdateReplacesTheProgramAndRunsItWithTheSameArguments) {
  TempDir dir;
  const auto program = dir / "nuvela";
  const auto ran = dir / "ran";
  update::testing::write_file(program, "#!/bin/sh\necho old\n");
  // The new program writes its arguments where the test can read them.
  const std::string next = "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + ran.string() + "'\nexit 7\n";
  // serve_release is an argument, so the file is in place before the manifest that points to it.
  offer("0.3.4", serve_release(next, keys_->ours), "Corrections");

  auto [said, code] = in_child([&](int out) {
    UpdaterSettings s = settings();
    s.program = program;
    // The list begins with the program's path, as argv does. "two words" contains a space to show
    // that arguments are handed over one by one, not joined and split again.
    s.restart_args = {program.string(), "--minimized", "two words"};
    s.before_restart = [out] { (void)!::write(out, "released;", 9); };
    Status r = install_update(s);
    // Reached only when the new program could not take over.
    std::string text = "failed: " + (r.ok() ? std::string("ok?") : r.error().message());
    (void)!::write(out, text.data(), text.size());
    ::_exit(1);
  });
  // An exact match shows that the hook ran once and that install_update did not return, since a
  // return would have added "failed: ...".
  EXPECT_EQ(said, "released;");
  EXPECT_EQ(code, 7);  // the new program's own exit code: it ran in place of the process
  EXPECT_EQ(update::testing::read_file(program), next);
  // The script's printf repeats its format for each argument, so every one ends in "|" and "two
  // words" shows up as a single item.
  EXPECT_EQ(update::testing::read_file(ran), program.string() + "|--minimized|two words|");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // nuvela, ran
}

TEST_F(UpdaterCommands, ProgramInAFolderTheUserCannotWriteStaysAsItIs) {
  TempDir dir;
  // The child may run as another user, who needs to enter this folder and read from it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto program = dir / "nuvela";
  update::testing::write_file(program, "#!/bin/sh\necho old\n");
  // The test authority where an unprivileged user can read it.
  const auto ca = dir / "ca.pem";
  update::testing::write_file(ca, update::testing::read_file(server_->ca_file()));
  std::filesystem::permissions(ca, std::filesystem::perms(0644));
  offer("0.3.4", serve_release("#!/bin/sh\necho new\n", keys_->ours));

  UpdaterSettings s = settings();  // read here: the keys' folder is not the child's to read
  s.ca_file = ca.string();
  s.program = program;
  auto [said, code] = in_child([&](int out) {
    // The group is changed before the user, because after setuid the process would no longer have
    // the right to change it. Exit code 3 marks a failed switch and is caught by the check on
    // `code`.
    if (::geteuid() == 0) {
      // As root every folder is writable: become nobody.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    } else {
      // Takes the write permission from the owner as well, while listing and entering the folder
      // still work.
      std::filesystem::permissions(dir.path(), std::filesystem::perms(0555));
    }
    Status r = install_update(s);
    // The child exits with 0 whether the install succeeded or not; the outcome travels only in
    // this text.
    std::string text = r.ok() ? "ok" : r.error().message();
    (void)!::write(out, text.data(), text.size());
  });
  // The child's mode change is made on disk and outlasts it. It is undone before the first ASSERT,
  // so that an early return does not leave a folder whose contents cannot be removed.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(said, "Mise à jour impossible : votre compte n'a pas le droit d'écrire dans le dossier où NUVELA est "
                  "installé (" + dir.path().string() + "). Réinstallez NUVELA dans un dossier à vous, par exemple "
                  "~/.local/bin, ou demandez à l'administrateur de le mettre à jour.");
  EXPECT_EQ(update::testing::read_file(program), "#!/bin/sh\necho old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // nuvela, ca.pem
}

}  // namespace
}  // namespace nuvela::updater
