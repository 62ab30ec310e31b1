// The check of lwIP's queue hints finds a hint that names a segment off its queue.
#include "tcp_hints_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace {

// A connection with two segments on each queue and every hint in place.
struct Queues {
  tcp_pcb pcb;
  tcp_seg unsent[2], unacked[2], ooseq[2];
  Queues() {
    // Zeroing comes before the linking below: it leaves the second segment of each queue with a
    // null next, which ends the queue.
    std::memset(&pcb, 0, sizeof pcb);
    std::memset(unsent, 0, sizeof unsent);
    std::memset(unacked, 0, sizeof unacked);
    std::memset(ooseq, 0, sizeof ooseq);
    for (tcp_seg* q : {unsent, unacked, ooseq}) q[0].next = &q[1];
    pcb.unsent = &unsent[0];
    pcb.unacked = &unacked[0];
    pcb.ooseq = &ooseq[0];
    // The hints point into this object's own arrays, so a copied Queues would still refer to the
    // original's segments.
    pcb.unsent_towards_last = &unsent[1];
    pcb.unacked_tail = &unacked[1];
    // Both SACK hints name this segment, so it needs the mark; unacked[1] stays unmarked, which a
    // case below uses.
    unacked[0].flags = TF_SEG_SACKED;
    pcb.unacked_sacked_high = &unacked[0];
    pcb.unacked_sacked_last = &unacked[0];
    pcb.ooseq_tail = &ooseq[1];
    ooseq[1].ooseq_tail_of = &pcb;
  }
};

struct Case {
  const char* name;
  // Edits a freshly built Queues in place, so no case sees another's damage.
  std::function<void(Queues&)> breaks;
  // Compared as a whole string, so rewording a message in the check means changing it here too.
  const char* fault;  // nullptr: none
};

class TcpHintsCheck : public ::testing::TestWithParam<Case> {};

TEST_P(TcpHintsCheck, FindsWhatIsBroken) {
  Queues q;
  GetParam().breaks(q);
  const char* got = harbrix_tcp_hints_fault(&q.pcb);
  if (GetParam().fault == nullptr) {
    EXPECT_EQ(got, nullptr) << got;
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, GetParam().fault);
  }
}

const Case kCases[] = {
    {"all_in_place", [](Queues&) {}, nullptr},
    {"hints_unknown",
     [](Queues& q) {
       // A null hint counts as unknown, not as a fault, even though its queue holds segments.
       q.pcb.unsent_towards_last = q.pcb.unacked_tail = nullptr;
       q.pcb.unacked_sacked_high = q.pcb.unacked_sacked_last = nullptr;
       q.pcb.ooseq_tail = nullptr;
     },
     nullptr},
    // A segment moved from unsent to unacked without tcp_seg_unlinked.
    {"unsent_hint_on_unacked",
     [](Queues& q) {
       // The hinted unsent[1] now hangs behind unacked[1], so walking unsent from its head no
       // longer reaches it.
       q.unsent[0].next = nullptr;
       q.unacked[1].next = &q.unsent[1];
     },
     "unsent_towards_last is not on unsent"},
    // The tail of unacked acknowledged and freed, the hint left behind.
    {"unacked_tail_gone",
     [](Queues& q) { q.unacked[0].next = nullptr; },
     "unacked_tail is not on unacked"},
    {"sacked_high_gone",
     [](Queues& q) {
       // Drops the head, which keeps its SACKed mark, so only its place off the queue is wrong.
       // The other hint names the same segment and is cleared to leave a single fault.
       q.pcb.unacked = &q.unacked[1];
       q.pcb.unacked_sacked_last = nullptr;
     },
     "unacked_sacked_high is not on unacked"},
    {"sacked_high_not_marked",
     [](Queues& q) { q.pcb.unacked_sacked_high = &q.unacked[1]; },
     "unacked_sacked_high is not marked SACKed"},
    {"sacked_last_unmarked",
     [](Queues& q) {
       // Cleared because it shares the segment about to lose its mark, and would be at fault as
       // well.
       q.pcb.unacked_sacked_high = nullptr;
       q.unacked[0].flags = 0;
     },
     "unacked_sacked_last is not marked SACKed"},
    {"ooseq_tail_gone",
     [](Queues& q) { q.ooseq[0].next = nullptr; },
     "ooseq_tail is not on ooseq"},
    {"ooseq_tail_of_another",
     [](Queues& q) { q.ooseq[1].ooseq_tail_of = nullptr; },
     "ooseq_tail does not name its connection"},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TcpHintsCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
