// What the store's tests share: a scratch folder with a fixture, a console collector, and reads and
// writes of the file through connections of the test's own.
#include "test_db_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/tessel.h"
#include "store/db.h"

// Shared by the whole test program: SetUp empties it and installs the collector, and open()
// empties it again after connecting, so a test then sees just what was printed since.
std::string console_text;

static void collect_console(String text)
{
    console_text.append(text.data, text.size);
}

String S(const std::string& text)
{
    // The result borrows the bytes of text, so it holds only while that std::string lives
    // unchanged.
    return String{(char*)text.data(), text.size()};
}

std::string str(String text)
{
    return std::string(text.data, text.size);
}

std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts: "a\nb" gives "a" and "b", then start passes
        // the size and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // A line shorter than the prefix compares unequal, so it is left out.
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string sql_line(const std::string& sql)
{
    return "sql: \"" + sql + "\" (char *)";
}

Rows query(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); i++) {
            const char* value = (const char*)sqlite3_column_text(statement, i);
            // The size is read after the text conversion, so it is the length of that text, and
            // zero bytes inside it survive.
            row.push_back(value ? std::string(value, sqlite3_column_bytes(statement, i)) : "<NULL>");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void exec_raw(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

std::string count_rows(const std::string& path, const std::string& table)
{
    // COUNT(*) gives one row even for an empty table, whose result is the text "0".
    return query(path, "SELECT COUNT(*) FROM " + table + ";")[0][0];
}

std::string read_file_bytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string read_text_file(const std::string& path)
{
    return read_file_bytes(path);
}

void Store::SetUp()
{
    char pattern[] = "/tmp/tessel-store-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so pattern is a writable array and dir is
    // copied from it afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/.tessel.db";
    console_text.clear();
    console_set_sink(collect_console);
}

void Store::TearDown()
{
    // Still null when the test never opened the store.
    if (db) db_close(db);
    console_set_sink(nullptr);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
}

void Store::open()
{
    db = db_connect(path.c_str());
    // The text is cleared only after this check, so a failed connection can show it.
    ASSERT_NE(db, nullptr) << console_text;
    console_text.clear();
}

void Store::reopen()
{
    // The file stays in place, so the new connection reads what the old one stored.
    db_close(db);
    db = nullptr;
    open();
}
