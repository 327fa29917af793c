// A configuration database on a private root for one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/paths.h"
#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "support/temp_dir.h"

namespace tutest {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tu::SetPaths(tu::Paths(root_.path()));
    std::filesystem::create_directories(tu::GetPaths().EtcDir());
    auto opened = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
    ASSERT_TRUE(opened) << opened.error().What();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    db_.reset();
    tu::SetPaths(tu::Paths::FromEnvironment());
  }

  sqliteStorage::Database& raw() { return db_->DB(); }

  // Rows of a table matching the condition (soft-deleted ones hidden).
  int64_t Rows(const storage::RecordDesc& d, const sqliteStorage::Where& where = {}) {
    auto n = sqliteStorage::Count(raw(), d, where);
    EXPECT_TRUE(n) << n.error().What();
    return n ? *n : -1;
  }
  // Every row of a table, soft-deleted ones included.
  int64_t AllRows(const std::string& table) {
    auto stmt = raw().Prepare("SELECT count(*) FROM \"" + table + "\"");
    EXPECT_TRUE(stmt);
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row);
    return stmt->Int(0);
  }

  tutest::TempDir root_;
  std::unique_ptr<sqliteStorage::SqliteDBPolicy> db_;
};

}  // namespace tutest
