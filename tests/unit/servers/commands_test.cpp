// The server commands through the dispatcher: records with their secrets, connecting, the probe and
// remote commands.
#include "servers/services.hpp"

#include <fstream>
#include <thread>

#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "servers/probe.hpp"
#include "ssh_env.hpp"
#include "../support/waits.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// Looks only at whether a session bus address is set, as the keyring is reached over that bus; it
// does not ask whether a keyring answers there.
bool have_keyring() { return !env("DBUS_SESSION_BUS_ADDRESS").empty(); }
// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would go on.
#define TH_REQUIRE_KEYRING() \
    if (!have_keyring()) GTEST_SKIP() << "no keyring (run through scripts/with-services.sh)"

// Adds to the shared command fixture a save that needs only the fields a test cares about, and a
// look at the newest activity entry.
struct Commands : SshCommands {
    // Lays the input over a complete default record. Saving an existing id again therefore sends
    // the defaults for whatever is left out, not the stored values: a second save without a host
    // goes back to h.example. A null in the input stays null, which the tests of the secrets need.
    Json save(Json input) {
        Json base = {{"name", "n"}, {"host", "h.example"}, {"port", 22}, {"username", "u"}, {"authType", "password"}};
        for (auto& [k, v] : input.items()) base[k] = v;
        Json saved = ok("server_save", {{"input", base}});
        if (saved.contains("id")) ids.push_back(saved["id"].get<std::string>());
        return saved;
    }
    // The database lock is held for this one query and let go on return, so the next command can
    // take it. With no activity at all, at(0) throws.
    ActivityEntry last_activity() {
        auto db = st().db.lock();
        return query_activity(*db, 1, std::nullopt).at(0);
    }
};

}  // namespace

// Blank and malformed values get different errors. A host or user name that is nothing but white
// space counts as not given; one with white space in or around it is refused, not trimmed, and the
// error is INVALID_HOST even when the user name is at fault.
TEST(ServerRecords, SaveChecksHostAndUser) {
    TH_REQUIRE_KEYRING();
    Commands c;
    struct Case {
        std::string host, user, want;
    };
    for (const Case& k : std::vector<Case>{{"   ", "u", "HOST_USER_REQUIRED"},
                                           {"h", "\t", "HOST_USER_REQUIRED"},
                                           {" h", "u", "INVALID_HOST"},
                                           {"h ", "u", "INVALID_HOST"},
                                           {"a b", "u", "INVALID_HOST"},
                                           {"h\xC2\xA0", "u", "INVALID_HOST"},  // no-break space
                                           {"h", "u\t", "INVALID_HOST"},
                                           {"h", "\xE3\x80\x80u", "INVALID_HOST"}}) {  // ideographic space
        // Built by hand and sent through err, since Commands::save expects the command to succeed.
        Json in = {{"name", "n"}, {"host", k.host}, {"port", 22}, {"username", k.user}, {"authType", "password"}};
        EXPECT_EQ(c.err("server_save", {{"input", in}}), k.want) << k.host << "|" << k.user;
    }
    // The key file: a full path or one from the home folder.
    for (const Case& k : std::vector<Case>{{"id_ed25519", "", "PATH_NOT_ABSOLUTE::id_ed25519"},
                                           {"./keys/id", "", "PATH_NOT_ABSOLUTE::./keys/id"},
                                           {std::string("/keys/id\0x", 10), "", "ACCESS_DENIED::invalid path"},
                                           {std::string("~/.ssh/id\0", 10), "", "ACCESS_DENIED::invalid path"}}) {
        // In these rows the host member carries the key path and the user member is unused. The
        // explicit length of 10 keeps the NUL in the string; built from the bare literal, it would
        // end before the NUL and the check would not be reached.
        Json in = {{"name", "n"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"authType", "key"}, {"keyPath", k.host}};
        EXPECT_EQ(c.err("server_save", {{"input", in}}), k.want) << k.host;
    }
    EXPECT_EQ(c.ok("servers_list", Json::object()), Json::array());  // nothing was written
    // The argument reader names the field.
    Json bad = {{"name", "n"}, {"host", "h"}, {"port", 70000}, {"username", "u"}, {"authType", "password"}};
    // 70000 does not fit a port, which ends at 65535. The error for a bad value names the
    // argument, input, while the one for an absent field names the field itself.
    EXPECT_NE(c.err("server_save", {{"input", bad}}).find("input"), std::string::npos);
    bad.erase("port");
    EXPECT_NE(c.err("server_save", {{"input", bad}}).find("port"), std::string::npos);
}

TEST(ServerRecords, SaveIdsPinKindAndListing) {
    TH_REQUIRE_KEYRING();
    Commands c;
    // An empty kind becomes vps, but the single space given to the next record is kept as it is:
    // the default replaces only the empty text.
    Json a = c.save({{"name", "beta"}, {"kind", ""}});
    // A record saved without an id gets a UUID: 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(a["kind"], "vps");
    EXPECT_EQ(c.last_activity().message, "Server saved: beta");
    EXPECT_EQ(c.last_activity().details, "u@h.example");
    Json b = c.save({{"id", "my-own-id"}, {"name", "Alpha"}, {"kind", " "}, {"tags", {"x", "y"}}});
    EXPECT_EQ(b["id"], "my-own-id");
    EXPECT_EQ(b["kind"], " ");
    EXPECT_EQ(b["tags"], Json({"x", "y"}));
    c.save({{"name", "alpha2"}});
    Json list = c.ok("servers_list", Json::object());
    ASSERT_EQ(list.size(), 3u);
    // The records were saved as beta, Alpha, alpha2, so the list follows the names and not the
    // order of saving.
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[1]["name"], "alpha2");
    EXPECT_EQ(list[2]["name"], "beta");
    std::vector<std::string> keys;
    for (auto& [k, v] : list[0].items()) keys.push_back(k);
    // The exact fields in their exact order, so a field added to the record has to be added here
    // too. Of the secrets, the list shows only whether each is there.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "username", "authType", "keyPath", "useSudo",
                                              "hostFingerprint", "kind", "tags", "color", "notes", "defaultPath",
                                              "createdAt", "hasPassword", "hasPassphrase", "hasSudoPassword"}));

    // The pin: kept for the same host and port (and for a new user name), cleared by a new port.
    const std::string fp = "SHA256:abc";
    // The prefix is matched with its case: sha256 in small letters is refused.
    EXPECT_EQ(c.err("server_trust", {{"id", "my-own-id"}, {"fingerprint", "sha256:abc"}}), "invalid fingerprint");
    EXPECT_EQ(c.ok("server_trust", {{"id", "my-own-id"}, {"fingerprint", fp}}), nullptr);
    EXPECT_EQ(c.last_activity().message, "Host key trusted");
    EXPECT_EQ(c.last_activity().category, "security");
    std::string created = b["createdAt"];
    // The input's pin and creation time are ignored.
    Json again = c.save({{"id", "my-own-id"}, {"name", "Alpha"}, {"hostFingerprint", "SHA256:other"}, {"createdAt", "x"}});
    // Only server_trust sets the pin. If a save could carry one, a client sending back an old copy
    // of the record would change which key is accepted.
    EXPECT_EQ(again["hostFingerprint"], fp);
    EXPECT_EQ(again["createdAt"], created);
    // Host and port fall back to the defaults the record already has, so the user name is the only
    // change and the pin stays.
    EXPECT_EQ(c.save({{"id", "my-own-id"}, {"username", "other"}})["hostFingerprint"], fp);
    // Port 2222 can belong to another SSH server with another key, so the pin made for port 22 no
    // longer applies.
    EXPECT_EQ(c.save({{"id", "my-own-id"}, {"username", "other"}, {"port", 2222}})["hostFingerprint"], "");
    // Pins again, because the port change has just cleared the pin. The next save keeps port 2222
    // and changes the host alone, so it shows that the host clears the pin too.
    EXPECT_EQ(c.ok("server_trust", {{"id", "my-own-id"}, {"fingerprint", "SHA256:"}}), nullptr);
    EXPECT_EQ(c.save({{"id", "my-own-id"}, {"host", "elsewhere"}, {"port", 2222}})["hostFingerprint"], "");
    // An unknown id is no error.
    EXPECT_EQ(c.ok("server_trust", {{"id", "nobody"}, {"fingerprint", fp}}), nullptr);
}

TEST(ServerRecords, SecretsGoToTheKeyringOnly) {
    TH_REQUIRE_KEYRING();
    Commands c;
    // A fresh random value, so that finding it in the files further down can only mean that it was
    // written there.
    const std::string secret = "pw-" + new_uuid();
    // The passphrase, and later the sudo password, contain the same text, so one search of the
    // files covers all three.
    Json s = c.save({{"password", secret}, {"passphrase", secret + "p"}, {"sudoPassword", nullptr}});
    std::string id = s["id"];
    EXPECT_TRUE(s["hasPassword"]);
    EXPECT_TRUE(s["hasPassphrase"]);
    EXPECT_FALSE(s["hasSudoPassword"]);
    EXPECT_EQ(c.sv->credentials().get_secret(servers::secret_account(id, "password")), secret);
    // null keeps, "" removes, text replaces.
    s = c.save({{"id", id}, {"password", nullptr}, {"passphrase", ""}, {"sudoPassword", "sudo-" + secret}});
    EXPECT_TRUE(s["hasPassword"]);
    EXPECT_FALSE(s["hasPassphrase"]);
    EXPECT_TRUE(s["hasSudoPassword"]);
    EXPECT_EQ(c.ok("servers_list", Json::object())[0]["hasSudoPassword"], true);
    // No secret in the database file or its journal.
    {
        auto db = c.st().db.lock();
        // In WAL mode committed pages can stay in the -wal file until a checkpoint copies them to
        // the main file. Forcing one makes the search of the main file meaningful. The block
        // around it gives the lock back straight after.
        db->exec("PRAGMA wal_checkpoint(FULL)");
    }
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream f(c.fx.dir / (std::string("tarnikhub.sqlite") + suffix), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix;
    }
}

// Runs inside no_keyring.sh lockable only: a keyring that is there and locked, with no unlock prompt to
// be shown, still holds the secrets. The delete says so and keeps the record, so that deleting it again
// once the keyring is open removes them.
TEST(ServerRecordsLocked, DISABLED_InnerLockedKeyringKeepsTheRecord) {
    // The DISABLED_ prefix keeps this out of ordinary runs;
    // ServerRecords.ALockedKeyringKeepsTheRecordItCouldNotClear starts it by name inside the
    // script.
    if (env("THB_NO_KEYRING") != "lockable") GTEST_SKIP() << "runs inside no_keyring.sh lockable";
    const std::string lock = TH_SOURCE_DIR "/tests/unit/platform/lock_keyring.sh ";
    Commands c;
    std::string id = c.save({{"password", "p"}, {"sudoPassword", "s"}})["id"];
    // An assertion, as with the keyring still open the delete would succeed and the rest would
    // show nothing about a locked one.
    ASSERT_EQ(sh(lock + "lock 2>&1").code, 0);
    EXPECT_EQ(c.err("server_delete", {{"id", id}}),
              "KEYRING: Couldn't access platform secure storage: the keyring that holds the entry is locked");
    // Had the record gone while its secrets stayed, no server would be left through which to
    // delete them.
    EXPECT_EQ(c.ok("servers_list").size(), 1u);
    ShellResult opened = sh(lock + "unlock 2>&1");
    ASSERT_EQ(opened.code, 0) << opened.out;
    EXPECT_EQ(c.ok("server_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(c.ok("servers_list"), Json::array());
    // The passphrase was never stored, so the delete must also get past a secret that is not
    // there. The account name for sudoPassword ends in sudo.
    for (const char* kind : {"password", "passphrase", "sudo"})
        EXPECT_EQ(c.sv->credentials().get_secret(servers::secret_account(id, kind)), std::nullopt) << kind;
    EXPECT_EQ(c.last_activity().message, "Server deleted (secrets removed from keyring)");
}

// Runs the disabled test above in a process of its own, under the script, so that locking the
// keyring cannot disturb the other tests. The name given here must match that test exactly; its
// output is shown if it fails.
TEST(ServerRecords, ALockedKeyringKeepsTheRecordItCouldNotClear) {
    TH_REQUIRE_KEYRING();
    std::string out;
    EXPECT_TRUE(inner_test_passes(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh lockable",
                                  "ServerRecordsLocked.DISABLED_InnerLockedKeyringKeepsTheRecord", out))
        << out;
}

// Runs inside no_keyring.sh lockable only, next to the test sshd. A locked keyring holds the password,
// so connecting says the keyring is locked, not that no password is stored. Once the keyring daemon
// has been replaced, the first save keeps its password and the server connects with it.
TEST(ServerRecordsLocked, DISABLED_InnerLockedThenReplacedKeyring) {
    // Needs the test sshd's settings as well as the script's keyring, because it goes on to log
    // in.
    if (env("THB_NO_KEYRING") != "lockable" || env("THB_SSH_PORT").empty())
        GTEST_SKIP() << "runs inside no_keyring.sh lockable";
    const std::string lock = TH_SOURCE_DIR "/tests/unit/platform/lock_keyring.sh ";
    Commands c;
    const std::string user = env("THB_SSH_USER_NOSUDO");
    // The password is stored while the keyring is still open; the lock that follows only makes it
    // unreadable.
    std::string id = c.add(user, env("THB_SSH_PASSWORD"));
    ASSERT_EQ(sh(lock + "lock 2>&1").code, 0);
    EXPECT_EQ(c.err("server_connect", {{"id", id}}), "KEYRING_LOCKED");
    // Opening a terminal needs the same password to connect, so it has to give the same reason as
    // server_connect.
    EXPECT_EQ(c.err("terminal_open", {{"serverId", id}, {"cols", 80}, {"rows", 24}}), "KEYRING_LOCKED");
    EXPECT_EQ(c.ok("servers_connected"), Json::array());
    ShellResult opened = sh(lock + "unlock 2>&1");
    ASSERT_EQ(opened.code, 0) << opened.out;
    // Names the existing id, so the record is updated and not added a second time. The password is
    // sent again because this save has to store it in the keyring that is now there.
    Json in = {{"id", id},       {"name", "again"},         {"host", env("THB_SSH_HOST")},
               {"port", std::stoi(env("THB_SSH_PORT"))}, {"username", user}, {"authType", "password"},
               {"password", env("THB_SSH_PASSWORD")}};
    EXPECT_TRUE(c.ok("server_save", {{"input", in}})["hasPassword"]);
    // No server_connect comes first: server_exec connects by itself, and the printed user name
    // shows that the newly stored password was accepted.
    EXPECT_EQ(c.ok("server_exec", {{"id", id}, {"command", "id -un"}, {"asRoot", false}})["stdout"], user + "\n");
}

TEST(ServerRecords, ALockedKeyringIsNamedAndAReplacedOneKeepsTheNextPassword) {
    TH_REQUIRE_SSHD();
    std::string out;
    EXPECT_TRUE(inner_test_passes(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh lockable",
                                  "ServerRecordsLocked.DISABLED_InnerLockedThenReplacedKeyring", out))
        << out;
}

// Sets up one project linked to the server and one linked to another, plus a service of the
// server, then checks that the delete clears just what belonged to it.
TEST(ServerRecords, DeleteClearsLinksSecretsAndServices) {
    TH_REQUIRE_KEYRING();
    Commands c;
    std::string id = c.save({{"password", "p"}, {"sudoPassword", "s"}})["id"];
    {
        auto db = c.st().db.lock();
        // Written straight to the tables, as the test needs only the rows and not the checks of
        // the project commands.
        db->exec("INSERT INTO projects (id,name,path,created_at,updated_at) VALUES ('p1','a','/a','t','t'),('p2','b','/b','t','t')");
        SQLite::Statement q(*db, "UPDATE projects SET server_id=?1, remote_path='/srv/a', remote_extra='[\"x\"]' WHERE id='p1'");
        q.bind(1, id);
        q.exec();
        db->exec("UPDATE projects SET server_id='other', remote_path='/srv/b' WHERE id='p2'");
        SQLite::Statement s(*db, "INSERT INTO services (id,server_id,name,kind) VALUES ('svc',?1,'web','systemd')");
        s.bind(1, id);
        s.exec();
    }
    EXPECT_EQ(c.ok("server_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(c.last_activity().message, "Server deleted (secrets removed from keyring)");
    EXPECT_EQ(c.last_activity().details, id);
    EXPECT_EQ(c.sv->credentials().get_secret(servers::secret_account(id, "password")), std::nullopt);
    EXPECT_EQ(c.sv->credentials().get_secret(servers::secret_account(id, "sudo")), std::nullopt);
    // Taken only after the last command and the last call of last_activity, which needs this same
    // lock, because it is held to the end of the test.
    auto db = c.st().db.lock();
    // Ordering by id makes p1, the project of the deleted server, the first row and p2 the second.
    SQLite::Statement p(*db, "SELECT id, server_id IS NULL, remote_path, remote_extra FROM projects ORDER BY id");
    ASSERT_TRUE(p.executeStep());
    // The link becomes NULL, while the path goes back to an empty text and the extra paths to an
    // empty JSON list. The project itself stays.
    EXPECT_EQ(p.getColumn(1).getInt(), 1);
    EXPECT_EQ(p.getColumn(2).getString(), "");
    EXPECT_EQ(p.getColumn(3).getString(), "[]");
    ASSERT_TRUE(p.executeStep());
    EXPECT_EQ(p.getColumn(2).getString(), "/srv/b");  // another server's project stays
    EXPECT_EQ(db->execAndGet("SELECT count(*) FROM services").getInt(), 0);
    EXPECT_EQ(db->execAndGet("SELECT count(*) FROM servers").getInt(), 0);
}

TEST(ServerProbe, ScriptAndParser) {
    // Pins the exact length of the script, so any edit to it, even of white space, has to come
    // with a new number here.
    EXPECT_EQ(servers::kProbeScript.size(), 954u);
    EXPECT_EQ(servers::kProbeScript.substr(0, 1), "\n");
    // Each line splits at its first equals sign: X=a=b gives x the value a=b, which the later
    // x=later then replaces. Keys are put in small letters but not trimmed, so " CPU" becomes "
    // cpu". Values are trimmed, except those of TOOL, which are collected in a list. A line
    // without an equals sign is skipped, and the keys tools and sudo cannot overwrite the fields
    // the parser fills in itself.
    Json p = servers::parse_probe("TOOL=git\nKey=Value\r\n CPU=5\nX=a=b\nno equals\nTOOL=docker\nOS=  Debian  \nx=later\n"
                                  "tools=ignored\nsudo=ignored\nTOOL= spaced \n",
                                  true);
    // The keys come out sorted, and a space sorts before the letters, which puts " cpu" first.
    EXPECT_EQ(p.dump(),
              R"({" cpu":"5","key":"Value","os":"Debian","sudo":true,"tools":["git","docker"," spaced "],"x":"later"})");
    // With no output at all, sudo and tools are still there, so a reader of the result need not
    // check for them.
    EXPECT_EQ(servers::parse_probe("", false).dump(), R"({"sudo":false,"tools":[]})");
}

// A remote path with a NUL would be cut short where the SFTP and shell layers take it: every command
// that takes one refuses it before connecting (the server id here names no server at all).
TEST(ServerCommands, RemotePathsWithANulAreRefusedBeforeConnecting) {
    Commands c;
    // The length counts the NUL: 10 characters before it, the NUL itself and 15 after it make 26.
    const std::string cut("/srv/app/x\0'; touch /tmp/y", 26);
    const Json sync = {{"serverId", "none"}, {"remotePath", cut}, {"projectId", "p"}, {"path", "a.txt"}};
    // Both sync commands take the same arguments, except that a transfer also needs its direction.
    Json download = sync;
    download["direction"] = "download";
    struct Case {
        const char* command;
        Json args;
        std::string want;
    } cases[] = {
        {"remote_list", {{"id", "none"}, {"path", cut}}, "ACCESS_DENIED::invalid path"},
        {"remote_read", {{"id", "none"}, {"path", cut}}, "ACCESS_DENIED::invalid path"},
        {"remote_write", {{"id", "none"}, {"path", cut}, {"content", ""}}, "ACCESS_DENIED::invalid path"},
        {"remote_search", {{"id", "none"}, {"root", cut}, {"query", "q"}, {"regex", false}, {"caseSensitive", false}},
         "ACCESS_DENIED::invalid path"},
        {"remote_fs_op", {{"id", "none"}, {"op", "touch"}, {"path", cut}}, "invalid path"},
        {"remote_fs_op", {{"id", "none"}, {"op", "rename"}, {"path", "/srv/a"}, {"to", cut}}, "invalid path"},
        {"sync_compare", sync, "ACCESS_DENIED::invalid path"},
        {"sync_transfer", download, "ACCESS_DENIED::invalid path"},
    };
    // The server none has no record, so an error about the path shows that the path is checked
    // before the server is looked up. In the rename row only the target holds the NUL, so both
    // paths have to be checked. The file operations answer without the ACCESS_DENIED prefix.
    for (const auto& k : cases) EXPECT_EQ(c.err(k.command, k.args), k.want) << k.command;
}

TEST(ServerCommands, ConnectProbeExecAndDisconnect) {
    TH_REQUIRE_SSHD();
    Commands c;
    const std::string user = env("THB_SSH_USER_NOSUDO");
    // Added without a pin, so the first connection has to stop and ask about the key.
    std::string id = c.add(user, env("THB_SSH_PASSWORD"), /*trusted=*/false);
    std::string err = c.err("server_connect", {{"id", id}});
    ASSERT_EQ(err.rfind("HOSTKEY_UNKNOWN::", 0), 0u) << err;
    // HOSTKEY_UNKNOWN:: is 17 characters long and the fingerprint follows it. The assertion before
    // this makes sure the prefix is there, as substr throws if the text is shorter than that.
    c.ok("server_trust", {{"id", id}, {"fingerprint", err.substr(17)}});

    Json probe = c.ok("server_connect", {{"id", id}});
    EXPECT_EQ(probe["whoami"], user);
    // The test sshd runs on this machine, so the local command gives the expected value; the cut
    // removes the newline at its end.
    EXPECT_EQ(probe["cpus"], sh("nproc").out.substr(0, sh("nproc").out.size() - 1));
    EXPECT_EQ(probe["arch"], sh("uname -m").out.substr(0, sh("uname -m").out.size() - 1));
    // The default of an empty text makes an absent key fail just as an empty value does.
    for (const char* k : {"host", "os", "kernel", "uptime", "load", "mem_total", "mem_used", "disk_total", "disk_used"})
        EXPECT_FALSE(probe.value(k, "").empty()) << k;
    EXPECT_EQ(probe["sudo"], false);
    EXPECT_TRUE(probe["tools"].is_array());
    std::string prev;
    for (auto& [k, v] : probe.items()) {
        // Strictly rising keys mean that the probe's answer is sorted; the empty start value is
        // less than any real key.
        EXPECT_LT(prev, k);
        prev = k;
    }
    EXPECT_EQ(c.last_activity().message, "Connected to test " + user);
    EXPECT_EQ(c.ok("servers_connected", Json::object()), Json::array({id}));

    // What the command writes to its error output arrives in stdout, and stderr stays empty.
    Json out = c.ok("server_exec", {{"id", id}, {"command", "sh -c 'echo oops >&2'"}, {"asRoot", false}});
    EXPECT_EQ(out.dump(), R"({"stdout":"oops\n","stderr":"","code":0})");
    EXPECT_EQ(c.last_activity().level, "info");
    EXPECT_EQ(c.last_activity().category, "remote");
    EXPECT_EQ(c.last_activity().message, "[test " + user + "] $ sh -c 'echo oops >&2'");
    EXPECT_EQ(c.last_activity().details, "exit Some(0)");
    // The remote shell kills itself, so it ends by a signal and has no exit status: the code is
    // null and the activity counts as an error, as it does for a nonzero status.
    out = c.ok("server_exec", {{"id", id}, {"command", "kill -9 $$"}, {"asRoot", true}});
    EXPECT_EQ(out["code"], nullptr);
    EXPECT_EQ(c.last_activity().level, "error");
    EXPECT_EQ(c.last_activity().details, "exit None");
    c.ok("server_exec", {{"id", id}, {"command", "exit 4"}, {"asRoot", false}});
    EXPECT_EQ(c.last_activity().details, "exit Some(4)");
    EXPECT_EQ(c.last_activity().level, "error");

    // The server drops the connection: it leaves the list, and the next call connects again. The
    // command may end without an exit status or fail as disconnected, as the server's reply to the
    // start of the command may or may not leave before the connection goes.
    auto [dropped_ok, dropped] = c.call("server_exec", {{"id", id}, {"command", "kill -9 $PPID"}, {"asRoot", false}});
    if (dropped_ok) EXPECT_EQ(dropped["code"], nullptr);
    else EXPECT_EQ(dropped, "SSH: Socket error: disconnected");
    // Polled, because this side learns of the drop only some time after the server has gone.
    EXPECT_TRUE(wait_until([&] { return c.ok("servers_connected", Json::object()).empty(); }));
    EXPECT_EQ(c.ok("server_exec", {{"id", id}, {"command", "echo again"}, {"asRoot", false}})["stdout"], "again\n");
    EXPECT_EQ(c.ok("server_disconnect", {{"id", id}}), nullptr);
    EXPECT_EQ(c.ok("servers_connected", Json::object()), Json::array());
    // Disconnecting a server that is not known is no error, so a caller need not check first.
    EXPECT_EQ(c.ok("server_disconnect", {{"id", "unknown"}}), nullptr);
}

TEST(ServerCommands, ProbeTimeLimitAndSaveClosesTheSession) {
    TH_REQUIRE_SSHD();
    Commands c;
    // A separate dispatcher whose probe limit is short, for the user whose commands all hang.
    Dispatcher d2{c.fx.st};
    servers::CommandLimits limits;
    limits.probe = 1s;
    // Registers the commands on the same services as the fixture's dispatcher, so both share one
    // set of connections: what d2 connects, c can see and close.
    servers::register_commands(d2.registry(), *c.sv, limits);
    std::string id = c.add(env("THB_SSH_USER_SLEEP"), env("THB_SSH_PASSWORD"));
    auto [good, v] = d2.call("server_connect", {{"id", id}});
    EXPECT_FALSE(good);
    EXPECT_EQ(v, "SSH: command timed out after 1s");
    // The connection made before the probe stays cached; saving the server closes it.
    EXPECT_EQ(c.ok("servers_connected", Json::object()), Json::array({id}));
    // Host, port and user have to be given, since Commands::save would otherwise put its defaults
    // in their place. They match the record, so even a save that moves nothing closes the
    // connection.
    c.save({{"id", id}, {"host", env("THB_SSH_HOST")}, {"port", std::stoi(env("THB_SSH_PORT"))},
            {"username", env("THB_SSH_USER_SLEEP")}});
    EXPECT_EQ(c.ok("servers_connected", Json::object()), Json::array());
}

// A save that moves a connected server to another account or port while the keyring refuses one of its
// secrets (here one past the store's length) still lets the old connection and its terminals go:
// the next command runs as the record says, never as the old user or at the old port.
TEST(ServerCommands, ASaveWhoseSecretIsRefusedStillLetsGoOfTheOldAccount) {
    TH_REQUIRE_SSHD();
    Commands c;
    // A second sshd on a port of its own gives the record somewhere else to move to.
    OwnSshd other(64);
    const std::string too_long(1281, 'x'), nosudo = env("THB_SSH_USER_NOSUDO"), key_user = env("THB_SSH_USER_KEY");
    const int port = std::stoi(env("THB_SSH_PORT"));
    struct Case {
        const char* what;
        Json change;
        std::string user;
        int port;
    } cases[] = {
        {"another user",
         {{"username", key_user}, {"authType", "key"}, {"keyPath", env("THB_SSH_KEY_ED25519")}, {"sudoPassword", too_long}},
         key_user, port},
        {"another port", {{"port", other.port}, {"password", too_long}}, nosudo, other.port},
    };
    for (const auto& k : cases) {
        std::string id = c.add(nosudo, env("THB_SSH_PASSWORD"));
        // Keeps a hold on the session itself, so that it can still be asked whether it was closed
        // after the program has let go of it.
        auto old = c.connect(id);
        std::string term = c.ok("terminal_open", {{"serverId", id}, {"cols", 80}, {"rows", 24}});
        // Starts from the values the server was added with, so the case's change is all that
        // moves.
        Json in = {{"id", id},     {"name", "moved"},       {"host", env("THB_SSH_HOST")},
                   {"port", port}, {"username", nosudo}, {"authType", "password"}};
        for (auto& [key, v] : k.change.items()) in[key] = v;
        std::string refused = c.err("server_save", {{"input", in}});
        // The record is written even though the command answers with an error. The id in the error
        // tells the caller which record that is.
        EXPECT_EQ(refused.rfind("SAVED_WITHOUT_SECRET::" + id + "::KEYRING: ", 0), 0u) << k.what << ": " << refused;
        EXPECT_TRUE(old->is_closed()) << k.what;
        EXPECT_EQ(c.ok("servers_connected"), Json::array()) << k.what;
        EXPECT_EQ(c.err("terminal_write", {{"termId", term}, {"data", "id\n"}}), "terminal closed") << k.what;
        // SSH_CONNECTION ends with the server's port, and removing everything up to the last space
        // leaves just that. The output is then the account and the port the command really
        // reached, such as "name 2222".
        const Json who = {{"id", id}, {"command", "echo \"$(id -un) ${SSH_CONNECTION##* }\""}, {"asRoot", false}};
        if (k.port != port) {
            // The pin went with the port: the new place is asked about before anything runs there.
            std::string unknown = c.err("server_exec", who);
            ASSERT_EQ(unknown.rfind("HOSTKEY_UNKNOWN::", 0), 0u) << unknown;
            c.ok("server_trust", {{"id", id}, {"fingerprint", unknown.substr(17)}});
        }
        // In the port case the new password was refused, so this login works with the one stored
        // when the server was added.
        EXPECT_EQ(c.ok("server_exec", who)["stdout"], k.user + " " + std::to_string(k.port) + "\n") << k.what;
        // Closes the new connection, because the next case expects an empty list of connected
        // servers after its own save.
        c.ok("server_disconnect", {{"id", id}});
    }
}
