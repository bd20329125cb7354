// The people records service: exact texts and the one-row-per-userid save.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "model/schema.h"
#include "people/calculator.h"
#include "test_util.h"

namespace vh::people {
namespace {

class CalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = model::Database::Open((dir / "t.db3").string());
    model::CreateMissingTables(*db, "x");
    calc = std::make_unique<ServiceCalculator>(*db, nullptr);
  }
  ServiceCalculator& Calc() { return *calc; }

  testing::TempDir dir;
  std::unique_ptr<model::Database> db;
  std::unique_ptr<ServiceCalculator> calc;
};

TEST_F(CalculatorTest, ListAndSave) {
  EXPECT_EQ(Calc().help(), "hello");
  EXPECT_EQ(Calc().ListPeople(""), "{\"rows\":[]}");
  EXPECT_EQ(Calc().SavePerson("u1", "N", "C", "A"), "");
  EXPECT_EQ(Calc().SavePerson("u2", "", "", ""), "");
  const std::string two =
      R"({"rows":[{"ID":1,"userid":"u1","name":"N","country":"C","address":"A"},)"
      R"({"ID":2,"userid":"u2","name":"","country":"","address":""}]})";
  EXPECT_EQ(Calc().ListPeople("anything"), two);
  // Same userid in other case: updates row 1, keeps its spelling, clears fields.
  Calc().SavePerson("U1", "", "", "quote\" and\nbreak");
  EXPECT_EQ(Calc().ListPeople(""),
            R"({"rows":[{"ID":1,"userid":"u1","name":"","country":"","address":"quote\" and\nbreak"},)"
            R"({"ID":2,"userid":"u2","name":"","country":"","address":""}]})");
}

TEST_F(CalculatorTest, ConcurrentSavesOfOneNewUseridLeaveOneRow) {
  std::vector<std::future<void>> saves;
  for (int i = 0; i < 32; ++i)
    saves.push_back(std::async(std::launch::async, [&, i] {
      Calc().SavePerson("same", "n" + std::to_string(i), "", "");
    }));
  for (auto& s : saves) s.get();
  auto c = db->Acquire();
  auto st = c->Prepare("SELECT count(*) FROM LocalPeople");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.ColumnInt(0), 1);
}

}  // namespace
}  // namespace vh::people
