/*
 * Checks verdict() for a server presenting name "pdp" with fingerprint kNew against combinations
 * of stored approvals and a refused identity, expecting New, Approved, Changed or Rejected. When
 * the verdict is Changed, the out parameter must hold the identity being replaced. For every other
 * verdict it must be left as the test's sentinel.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "trust/TrustVerdict.h"

namespace {

using sentrel::trust::Approvals;
using sentrel::trust::Identity;
using sentrel::trust::Verdict;

// Two fingerprint-shaped strings; the cases rely only on their being unequal.
const std::string kOld = "ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE";
const std::string kNew = "BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD BAD";

// As the cases use Approvals, the first two members are the name and fingerprint approved at this
// host, the third is the fingerprint on file for the presented name, and the fourth is an identity
// the user refused. An empty fingerprint counts as none.
struct Case {
    const char *what;
    Approvals approvals;
    Verdict verdict;
    Identity replaced;
};

// The server presents the name "pdp" with the fingerprint kNew.
class TrustVerdict : public ::testing::TestWithParam<Case> {};

TEST_P(TrustVerdict, Decides) {
    const Case &c = GetParam();
    // The sentinel cn lets the test tell an untouched out parameter from one that verdict wrote.
    Identity replaced{"", "untouched"};
    EXPECT_EQ(sentrel::trust::verdict({kNew, "pdp"}, c.approvals, &replaced), c.verdict) << c.what;
    if (c.verdict == Verdict::Changed)
        EXPECT_EQ(replaced, c.replaced) << c.what;
    else
        EXPECT_EQ(replaced.cn, "untouched") << c.what;
}

// The host's own approval outranks the name's: with "old" and kOld at the host and kNew on file
// for "pdp", the verdict is still Changed and the replaced identity is {kOld, "old"}. A refusal
// decides only when it matches the presented identity exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustVerdict,
    ::testing::Values(
        Case{"nothing on file", {}, Verdict::New, {}},
        Case{"the same certificate approved for this host", {"pdp", kNew, kNew, {}}, Verdict::Approved, {}},
        Case{"the same name with another fingerprint at this host",
             {"pdp", kOld, kOld, {}},
             Verdict::Changed,
             {kOld, "pdp"}},
        Case{"the known name with another fingerprint at a new host",
             {std::nullopt, "", kOld, {}},
             Verdict::Changed,
             {kOld, "pdp"}},
        Case{"the known name and fingerprint at a new host", {std::nullopt, "", kNew, {}}, Verdict::New, {}},
        Case{"a new name at a host approved under another",
             {"old", kOld, "", {}},
             Verdict::Changed,
             {kOld, "old"}},
        Case{"a name approved elsewhere at a host approved under another",
             {"old", kOld, kNew, {}},
             Verdict::Changed,
             {kOld, "old"}},
        Case{"a host whose name has lost its fingerprint", {"pdp", "", "", {}}, Verdict::New, {}},
        Case{"an empty fingerprint on file counts as none", {std::nullopt, "", "", {}}, Verdict::New, {}},
        Case{"the certificate the user refused here",
             {std::nullopt, "", "", Identity{kNew, "pdp"}},
             Verdict::Rejected,
             {}},
        Case{"a certificate other than the refused one",
             {"pdp", kOld, kOld, Identity{kOld, "pdp"}},
             Verdict::Changed,
             {kOld, "pdp"}}));

} // namespace
