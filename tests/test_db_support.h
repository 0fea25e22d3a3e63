// What the store's tests share: a scratch folder with a fixture, a console collector, and reads and
// writes of the file through connections of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/buffers.h"

extern std::string console_text;

String S(const std::string& text);
std::string str(String text);
std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix);
std::string sql_line(const std::string& sql);

typedef std::vector<std::vector<std::string>> Rows;

// Reads the file through a connection of the test's own; NULL shows as "<NULL>".
Rows query(const std::string& path, const std::string& sql);
void exec_raw(const std::string& path, const std::string& sql);
std::string count_rows(const std::string& path, const std::string& table);
std::string read_file_bytes(const std::string& path);
std::string read_text_file(const std::string& path);

class Store : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    sqlite3* db = nullptr;

    void SetUp() override;
    void TearDown() override;
    void open();
    void reopen();
};
