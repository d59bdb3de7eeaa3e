// The billable hint and the mapping between the billable selection and the
// Epoch's optional billable value.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillvane/screens/task_editor/task_editor_controls.h"

namespace qv {
namespace {

TEST(BillableHintText, ReadsTheSelectionAndTheProjectDefault) {
  struct Case {
    bool hasProjectDefault;
    bool projectDefault;
    BillableSelection selection;
    std::string expected;
  };
  const Case cases[] = {
      {false, false, BillableSelection::auto_, "Auto (defaults to Non-billable)"},
      // Without a default its value is meaningless.
      {false, true, BillableSelection::auto_, "Auto (defaults to Non-billable)"},
      {true, true, BillableSelection::auto_, "Auto (project default: Billable)"},
      {true, false, BillableSelection::auto_, "Auto (project default: Non-billable)"},
      // An explicit choice wins over any default.
      {true, true, BillableSelection::billable, "Explicit override"},
      {true, true, BillableSelection::nonBillable, "Explicit override"},
      {true, false, BillableSelection::billable, "Explicit override"},
      {false, false, BillableSelection::billable, "Explicit override"},
      {false, false, BillableSelection::nonBillable, "Explicit override"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(billableHintText(c.hasProjectDefault, c.projectDefault, c.selection), c.expected)
        << c.hasProjectDefault << " " << c.projectDefault << " " << static_cast<int>(c.selection);
  }
}

TEST(BillableSelection, AutoLeavesTheValueAbsentAndTheOthersSetIt) {
  EXPECT_EQ(billableValueOf(BillableSelection::auto_), std::nullopt);
  EXPECT_EQ(billableValueOf(BillableSelection::billable), std::optional<bool>(true));
  EXPECT_EQ(billableValueOf(BillableSelection::nonBillable), std::optional<bool>(false));
  for (std::optional<bool> value : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    EXPECT_EQ(billableValueOf(billableSelectionOf(value)), value);
  }
  EXPECT_EQ(static_cast<int>(BillableSelection::auto_), 0);
  EXPECT_EQ(static_cast<int>(BillableSelection::nonBillable), 2);
}

}  // namespace
}  // namespace qv
