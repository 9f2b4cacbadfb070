#include "app/runtime.hpp"
#include "core/migrations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/builtin_rules.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core_fixtures.hpp"

using namespace th;
using th::test::TempDir;

namespace {

// The filter hides SQLite's own objects, such as the automatic indexes behind UNIQUE and text
// primary keys, so the checks can name the exact set.
std::set<std::string> names_of(SQLite::Database& db, const char* type) {
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%'");
    q.bind(1, type);
    std::set<std::string> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
}

std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    q.bind(1, table);
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

int user_version(SQLite::Database& db) {
    return db.execAndGet("PRAGMA user_version").getInt();
}

int64_t count(SQLite::Database& db, const std::string& sql) {
    return db.execAndGet(sql).getInt64();
}

// Returns nullopt both for no row and for a NULL value, so nullopt alone doesn't prove that the
// row exists.
std::optional<std::string> text_or_null(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement q(db, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
}

// The projects table as version 2 of the schema had it, plus the tables the later steps touch.
void build_version_2(SQLite::Database& db, bool with_pin_columns) {
    // The script ends by setting user_version to 2, which makes migrate take up the work from
    // there. The projects table has 13 columns at this point.
    db.exec(R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
  stacks TEXT NOT NULL DEFAULT '[]', platform TEXT NOT NULL DEFAULT 'unknown', tags TEXT NOT NULL DEFAULT '[]',
  favorite INTEGER NOT NULL DEFAULT 0, color TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '',
  deploy TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_scan_at TEXT);
CREATE TABLE services (id TEXT PRIMARY KEY, server_id TEXT NOT NULL, project_id TEXT, name TEXT NOT NULL,
  kind TEXT NOT NULL);
CREATE TABLE ai_providers (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, base_url TEXT NOT NULL,
  model TEXT NOT NULL, temperature REAL NOT NULL DEFAULT 0.2, max_tokens INTEGER NOT NULL DEFAULT 4096,
  is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE ai_rules (id TEXT PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, scope TEXT NOT NULL DEFAULT 'global', project_ids TEXT NOT NULL DEFAULT '[]',
  priority INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
PRAGMA user_version = 2;
)sql");
    // The version stays at 2 although the columns exist, so the step that adds them will run again
    // and must cope with finding them.
    if (with_pin_columns) {
        // What a run that stopped right after adding the pin columns leaves behind.
        db.exec(
            "ALTER TABLE projects ADD COLUMN server_id TEXT;"
            "ALTER TABLE projects ADD COLUMN remote_path TEXT NOT NULL DEFAULT '';");
    }
    // The id doubles as the name, since ?1 is used twice. Paths must differ between the rows
    // because the column is UNIQUE.
    auto add = [&](const char* id, const char* path, const char* deploy) {
        SQLite::Statement q(
            db,
            "INSERT INTO projects (id,name,path,deploy,created_at,updated_at) VALUES (?1,?1,?2,?3,'t','t')");
        q.bind(1, id);
        q.bind(2, path);
        // bind with an index and no value stores NULL.
        if (deploy)
            q.bind(3, deploy);
        else
            q.bind(3);
        q.exec();
    };
    // The one row whose deploy text has both a server and a path, so the one that gets a pin. Its
    // oss folder also decides its category later.
    add("pinned", "/home/u/oss/pinned", R"({"serverId":"s1","remotePath":"/var/www/a","deleteExtra":true})");
    // These rows must come through without a pin and without stopping the migration: text that
    // isn't JSON, a missing path, an empty server id and a NULL.
    add("broken", "/home/u/broken", "{not json");
    add("no-remote", "/home/u/no-remote", R"({"serverId":"s2"})");
    // An empty server id counts as none chosen, so its path /srv/x isn't copied either.
    add("unchosen", "/home/u/unchosen", R"({"serverId":"","remotePath":"/srv/x"})");
    add("none", "/home/u/none", nullptr);
}

}  // namespace

TEST(Migrations, FreshFileGetsTheWholeSchema) {
    TempDir dir;
    // Declared after the directory object, so the connection is closed before that object is
    // destroyed.
    auto db = open_database(dir / "tarnikhub.sqlite");
    migrate(*db, app::migration_steps());

    EXPECT_EQ(user_version(*db), 6);
    // Compares whole sets, so a table that is missing and one that is new both fail here; a step
    // that adds a table needs this list extended.
    EXPECT_EQ(names_of(*db, "table"),
              (std::set<std::string>{"projects", "scans", "servers", "services", "ai_providers",
                                     "chat_sessions", "chat_messages", "activity", "deploys", "settings",
                                     "backups", "ai_rules", "ai_extensions"}));
    EXPECT_EQ(names_of(*db, "index"),
              (std::set<std::string>{"idx_scans_project", "idx_msgs_session", "idx_backups_path",
                                     "idx_projects_server", "idx_services_project"}));
    // Added columns come last, in the order they were added.
    auto cols = columns_of(*db, "projects");
    // 13 columns from version 2 plus the 4 added later. This has to be an ASSERT, because begin()
    // + 13 below is valid only if that many columns exist.
    ASSERT_EQ(cols.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(cols.begin() + 13, cols.end()),
              (std::vector<std::string>{"server_id", "remote_path", "remote_extra", "category"}));
    EXPECT_EQ(columns_of(*db, "ai_providers").back(), "options");

    // Exactly three foreign keys, each cascading.
    std::set<std::string> fks;
    for (const auto& t : names_of(*db, "table")) {
        SQLite::Statement q(*db, "SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list(?1)");
        q.bind(1, t);
        // Writes each key as child.column->parent ACTION, so one set comparison covers the
        // columns, the targets and the delete rule.
        while (q.executeStep())
            fks.insert(t + "." + q.getColumn(1).getString() + "->" + q.getColumn(0).getString() + " " +
                       q.getColumn(2).getString());
    }
    EXPECT_EQ(fks, (std::set<std::string>{"scans.project_id->projects CASCADE",
                                          "services.server_id->servers CASCADE",
                                          "chat_messages.session_id->chat_sessions CASCADE"}));

    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ai_rules"), 7);
    EXPECT_EQ(
        text_or_null(*db, "SELECT content FROM ai_rules WHERE id='builtin-secrets'"),
        "Never print, log, commit or send passwords, API keys, tokens, private keys or .env values. Refer to "
        "them by name only.");
    // The conditions hold for as many rows as the table has, 7, so they hold for every built-in
    // rule.
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM ai_rules WHERE enabled=1 AND scope='global' AND project_ids='[]' "
                    "AND created_at=updated_at"),
              7);
    // Sorts by priority alone. Equal priorities would leave the order open, so the seven rules
    // need seven different values.
    SQLite::Statement order(*db, "SELECT id FROM ai_rules ORDER BY priority DESC");
    std::vector<std::string> ids;
    while (order.executeStep()) ids.push_back(order.getColumn(0).getString());
    EXPECT_EQ(ids, (std::vector<std::string>{"builtin-secrets", "builtin-inspect", "builtin-risk",
                                             "builtin-minimal", "builtin-honest", "builtin-verify",
                                             "builtin-simple"}));

    // Running again changes nothing and fails on nothing.
    EXPECT_NO_THROW(migrate(*db, app::migration_steps()));
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ai_rules"), 7);
}

TEST(Migrations, OnlyTheThreeForeignKeysCascade) {
    TempDir dir;
    auto db = open_database(dir / "tarnikhub.sqlite");
    migrate(*db, app::migration_steps());
    // The rows for scans, deploys and backups give no column list, so they must match those
    // tables' columns in number and order. The deploys row names server s before it exists, which
    // works because deploys has no foreign key. The cascades take effect only because
    // open_database turns foreign keys on for its connection.
    db->exec(R"sql(
INSERT INTO projects (id,name,path,created_at,updated_at) VALUES ('p','p','/p','t','t');
INSERT INTO scans VALUES ('sc','p','t','{}');
INSERT INTO deploys VALUES ('d','p','s','t','success','','');
INSERT INTO backups VALUES ('b','local:p','a.txt','f','t',1);
INSERT INTO servers (id,name,host,username,created_at) VALUES ('s','s','h','u','t');
INSERT INTO services (id,server_id,project_id,name,kind) VALUES ('sv','s','p','n','systemd');
INSERT INTO chat_sessions (id,title,project_id,created_at,updated_at) VALUES ('c','t','p','t','t');
INSERT INTO chat_messages (id,session_id,role,content,created_at) VALUES ('m','c','user','hi','t');
DELETE FROM projects WHERE id='p';
)sql");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM scans"), 0);
    // One row in each of the four tables outlives the project, although each still refers to it.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM deploys") + count(*db, "SELECT COUNT(*) FROM backups") +
                  count(*db, "SELECT COUNT(*) FROM services") +
                  count(*db, "SELECT COUNT(*) FROM chat_sessions"),
              4);
    // Now the other two parents go: the service falls with its server and the message with its
    // session.
    db->exec("DELETE FROM servers; DELETE FROM chat_sessions;");
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM services"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM chat_messages"), 0);
}

TEST(Migrations, VersionTwoFileGetsPinsAndCategories) {
    // Both starting points must end in the same state; the second shows that the step can be
    // repeated after an interruption.
    for (bool half_finished : {false, true}) {
        SCOPED_TRACE(half_finished ? "after a run that stopped after adding the columns" : "plain version 2");
        TempDir dir;
        auto db = open_database(dir / "tarnikhub.sqlite");
        build_version_2(*db, half_finished);
        migrate(*db, app::migration_steps());

        EXPECT_EQ(user_version(*db), 6);
        EXPECT_EQ(text_or_null(*db, "SELECT server_id FROM projects WHERE id='pinned'"), "s1");
        EXPECT_EQ(text_or_null(*db, "SELECT remote_path FROM projects WHERE id='pinned'"), "/var/www/a");
        for (const char* id : {"broken", "no-remote", "unchosen", "none"}) {
            SCOPED_TRACE(id);
            // The new column has no default, so a row without a pin keeps NULL, while remote_path
            // falls back to its default, the empty text.
            EXPECT_EQ(text_or_null(*db, std::string("SELECT server_id FROM projects WHERE id='") + id + "'"),
                      std::nullopt);
            // Since nullopt also stands for a missing row, the empty text here is what proves that
            // the row is still there.
            EXPECT_EQ(
                text_or_null(*db, std::string("SELECT remote_path FROM projects WHERE id='") + id + "'"), "");
        }
        // The path /home/u/oss/pinned contains an oss folder, /home/u/none doesn't; a path without
        // a match gets the empty category.
        EXPECT_EQ(text_or_null(*db, "SELECT category FROM projects WHERE id='pinned'"), "public");
        EXPECT_EQ(text_or_null(*db, "SELECT category FROM projects WHERE id='none'"), "");
        EXPECT_EQ(text_or_null(*db, "SELECT remote_extra FROM projects WHERE id='none'"), "[]");
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ai_rules"), 7);
        EXPECT_EQ(columns_of(*db, "ai_providers").back(), "options");
    }
}

TEST(Migrations, VersionThreeFileGetsCategoriesAndKeepsEditedRules) {
    TempDir dir;
    auto db = open_database(dir / "tarnikhub.sqlite");
    // Version 3 already has the pin columns, so the variant with them is used and the script below
    // then raises the version from 2 to 3.
    build_version_2(*db, true);
    // The raw string keeps the backslashes, so the category step has to recognise folders in
    // Windows paths too. The rule is stored under a built-in id before the rules are seeded, which
    // sets up a clash.
    db->exec(R"sql(
INSERT INTO projects (id,name,path,created_at,updated_at) VALUES
  ('near','near','D:\private\oss\app','t','t'), ('own','own','D:\Work\tools','t','t');
INSERT INTO ai_rules (id,title,content,enabled,created_at,updated_at)
  VALUES ('builtin-risk','Mine','edited',0,'t','t');
PRAGMA user_version = 3;
)sql");
    migrate(*db, app::migration_steps());
    EXPECT_EQ(text_or_null(*db, "SELECT category FROM projects WHERE id='near'"), "public");
    EXPECT_EQ(text_or_null(*db, "SELECT category FROM projects WHERE id='own'"), "");
    EXPECT_EQ(text_or_null(*db, "SELECT content FROM ai_rules WHERE id='builtin-risk'"), "edited");
    // The edited rule plus the six whose ids were missing make 7: seeding skips an id that is
    // present and doesn't overwrite it.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM ai_rules"), 7);
}

TEST(Migrations, CurrentOrNewerFileIsLeftAlone) {
    for (int version : {6, 7}) {
        SCOPED_TRACE(version);
        TempDir dir;
        auto db = open_database(dir / "tarnikhub.sqlite");
        // The file has a version number and nothing else. If it still has no tables afterwards, no
        // step ran, so the version decides and not the schema found.
        db->exec("PRAGMA user_version = " + std::to_string(version));
        migrate(*db, app::migration_steps());
        EXPECT_EQ(user_version(*db), version);
        EXPECT_TRUE(names_of(*db, "table").empty());
    }
}

TEST(Migrations, AddColumnIfMissingReportsWhetherItAdded) {
    TempDir dir;
    auto db = open_database(dir / "tarnikhub.sqlite");
    db->exec("CREATE TABLE t (a TEXT)");
    // SQLite adds a NOT NULL column to an existing table only with a default other than NULL,
    // hence the DEFAULT in the declaration.
    EXPECT_TRUE(add_column_if_missing(*db, "t", "b", "TEXT NOT NULL DEFAULT ''"));
    // The second call must notice the column and return false, as SQLite itself reports an error
    // for a duplicate. This is what lets an interrupted step run again.
    EXPECT_FALSE(add_column_if_missing(*db, "t", "b", "TEXT NOT NULL DEFAULT ''"));
    EXPECT_EQ(columns_of(*db, "t"), (std::vector<std::string>{"a", "b"}));
}

TEST(Migrations, FailureIsADbError) {
    TempDir dir;
    auto db = open_database(dir / "tarnikhub.sqlite");
    // A deploy column holding bytes instead of text cannot be read by the pin copy.
    build_version_2(*db, false);
    // A blob keeps its type even in a TEXT column, so it is the stored type that trips the step
    // here. Text that merely isn't JSON, as in the "broken" row, is tolerated.
    db->exec("UPDATE projects SET deploy=X'7B7D' WHERE id='none'");
    try {
        migrate(*db, app::migration_steps());
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Db);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(e.display().rfind("DB: ", 0), 0u) << e.display();
    }
    // The failed step isn't counted as done, so the next run begins again from version 2.
    EXPECT_EQ(user_version(*db), 2);
}

// ---- opening the file ---------------------------------------------------------------------------

namespace {
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads raw bytes up to the end of the file, line breaks and NULs included, so two results can
    // be compared byte for byte.
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(OpenDatabase, NewFileUsesWalAndForeignKeys) {
    TempDir dir;
    auto db = open_database(dir / "tarnikhub.sqlite");
    // The journal mode is stored in the file, whereas foreign_keys and busy_timeout belong to the
    // connection and must be set at each opening.
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 1);
    // In milliseconds; the default when no second argument is given.
    EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
}

TEST(OpenDatabase, RefusesAFileThatIsNoDatabaseAndLeavesItAlone) {
    TempDir dir;
    auto file = dir / "tarnikhub.sqlite";
    const std::string junk = "this is a text file, not a database, and it is long enough to hold a header.\n";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened as a database.
    std::ofstream(file, std::ios::binary) << junk;
    try {
        open_database(file);
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Db);
        EXPECT_NE(e.display().find("file is not a database"), std::string::npos) << e.display();
    }
    // The refusal must come before anything is written, which includes switching the journal mode.
    EXPECT_EQ(read_all(file), junk);
    EXPECT_FALSE(std::filesystem::exists(dir / "tarnikhub.sqlite-wal"));
}

TEST(OpenDatabase, RefusesAReadOnlyFile) {
    TempDir dir;
    auto file = dir / "tarnikhub.sqlite";
    {
        // The unnamed connection closes at the end of the statement, so the file is complete when
        // its bytes are read for the later comparison.
        SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
            .exec("CREATE TABLE t (a)");
    }
    const std::string before = read_all(file);
    // The tests may run as root, for whom file modes do not bind; SQLite's read-only mode is the same
    // state as far as the connection is concerned.
    try {
        // The URI goes in as if it were a path, and mode=ro makes the connection read-only.
        // Opening for reading could succeed, so open_database has to find out by itself that it
        // can't write.
        open_database("file:" + file.string() + "?mode=ro");
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Db);
        EXPECT_NE(e.display().find("read-only"), std::string::npos) << e.display();
    }
    EXPECT_EQ(read_all(file), before);
}

TEST(OpenDatabase, RefusesAFileAnotherConnectionKeepsLocked) {
    TempDir dir;
    auto file = dir / "tarnikhub.sqlite";
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // In DELETE journal mode an exclusive transaction keeps readers out as well; under WAL they
    // could still get in. The open transaction holds the lock until the COMMIT below.
    other.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (a); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
    try {
        // Waits 50 ms for the lock instead of the default 5000, to keep the test short.
        open_database(file, /*busy_timeout_ms=*/50);
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Db);
        EXPECT_NE(e.display().find("locked"), std::string::npos) << e.display();
    }
    other.exec("COMMIT");
    // Still "delete": the refused opening didn't switch the file to WAL.
    EXPECT_EQ(other.execAndGet("PRAGMA journal_mode").getString(), "delete");
}
