// Channels and delivery records in the store: once per event and channel,
// one due row per channel, and what goes with a removed channel.
#include <gtest/gtest.h>

#include "dashboard/store/store.h"
#include "net/dns/helper_process.h"

namespace vorlix::dashboard::store {
namespace {

constexpr Millis kT0 = 1'700'000'000'000;

// Gives each test an empty store in its own temporary directory. Store calls that return a bare
// Error are checked with ASSERT_FALSE, since an Error converts to true on failure.
class ChannelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Store>> store = Store::Open(dir_.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
  }
  int64_t AddChannel(const std::string& name) {
    ChannelRow c;
    c.name = name;
    c.type = "webhook";
    c.settings_json = "{}";
    // The length is passed because the value holds a NUL byte, at which a plain literal would end:
    // 2 bytes plus the 6 of "sealed" make 8.
    c.secrets = std::string("\x01\x00sealed", 8);
    Result<int64_t> id = store_->AddChannel(c);
    EXPECT_TRUE(id.ok()) << id.error().message();
    // A failed insert is reported above and yields 0, as a function that returns a value cannot
    // use ASSERT.
    return id.ValueOr(0);
  }
  // Builds a record that has not been attempted yet, created at the moment it falls due. Only
  // reminders in these tests pass a repeat_key.
  static DeliveryRow Row(int64_t channel, int64_t event, std::string kind, Millis due,
                         int64_t repeat_key = 0) {
    DeliveryRow d;
    d.channel_id = channel;
    d.alert_event_id = event;
    d.kind = std::move(kind);
    d.repeat_key = repeat_key;
    d.notification_json = "{}";
    d.next_attempt_at = due;
    d.created_at = due;
    return d;
  }

  // Declared before store_, so the store is destroyed first, while its directory still exists.
  vorlix::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(ChannelStoreTest, EachEventKindAndChannelIsRecordedOnce) {
  const int64_t a = AddChannel("a");
  const int64_t b = AddChannel("b");
  // The five rows differ in channel, kind or repeat_key. The two reminders share all but the last
  // and still count as separate.
  Result<std::vector<int64_t>> first = store_->AddDeliveries(
      {Row(a, 1, "firing", kT0), Row(b, 1, "firing", kT0), Row(a, 1, "resolved", kT0),
       Row(a, 1, "reminder", kT0, kT0), Row(a, 1, "reminder", kT0, kT0 + 1)});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 5u);
  // Again, plus tests, which are never folded together.
  Result<std::vector<int64_t>> again = store_->AddDeliveries(
      {Row(a, 1, "firing", kT0), Row(a, 1, "reminder", kT0, kT0), Row(a, 0, "test", kT0),
       Row(a, 0, "test", kT0)});
  ASSERT_TRUE(again.ok());
  // The firing row and the reminder are skipped without an error; the two identical test rows are
  // both stored, giving 5 + 2 = 7 in all.
  EXPECT_EQ(again->size(), 2u);
  Result<std::vector<DeliveryRow>> all = store_->Deliveries(100, 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);

  // An unknown channel fails the whole batch: nothing of it is stored.
  Result<std::vector<int64_t>> bad =
      store_->AddDeliveries({Row(a, 2, "firing", kT0), Row(999, 2, "firing", kT0)});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kNotFound));
  // The row for channel a was valid by itself, so an unchanged count shows that it was undone too.
  EXPECT_EQ(store_->Deliveries(100, 0, 0)->size(), 7u);
}

TEST_F(ChannelStoreTest, DueRowsComeOnePerChannelEarliestFirst) {
  const int64_t a = AddChannel("a");
  const int64_t b = AddChannel("b");
  ASSERT_TRUE(store_
                  ->AddDeliveries({Row(a, 1, "firing", kT0 + 10), Row(a, 2, "firing", kT0 + 5),
                                   Row(a, 3, "firing", kT0 + 1), Row(b, 1, "firing", kT0 + 20),
                                   Row(b, 2, "firing", kT0 + 500)})
                  .ok());
  Result<std::vector<DeliveryRow>> due = store_->DueDeliveries(kT0 + 100, 10);
  ASSERT_TRUE(due.ok()) << due.error().message();
  // Three rows of a are due, but only its earliest, event 3 at +1, comes back. For b that is event
  // 1 at +20, since +500 lies after the time asked for.
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].channel_id, a);
  EXPECT_EQ((*due)[0].alert_event_id, 3);
  EXPECT_EQ((*due)[1].channel_id, b);
  EXPECT_EQ((*due)[1].alert_event_id, 1);

  DeliveryRow done = (*due)[0];
  done.state = DeliveryRow::State::kDelivered;
  done.attempts = 1;
  done.delivered_at = kT0 + 101;
  ASSERT_FALSE(store_->RecordAttempt(done));
  due = store_->DueDeliveries(kT0 + 100, 10);
  ASSERT_TRUE(due.ok());
  // With event 3 delivered, the next row of a moves up: event 2 at +5, ahead of event 1 at +10.
  EXPECT_EQ((*due)[0].alert_event_id, 2);
  EXPECT_EQ(store_->NextDeliveryDue()->value_or(0), kT0 + 5);

  // Pruning takes finished rows only; removing a channel takes its rows.
  ASSERT_FALSE(store_->PruneDeliveries(kT0 + 1000));
  // Only the delivered row goes, 5 - 1 = 4, although the unfinished ones are older than the cutoff
  // as well. Two of the four belong to a, so its removal leaves 2.
  EXPECT_EQ(store_->Deliveries(100, 0, 0)->size(), 4u);
  ASSERT_FALSE(store_->RemoveChannel(a));
  EXPECT_EQ(store_->Deliveries(100, 0, 0)->size(), 2u);
  EXPECT_TRUE(store_->RemoveChannel(a).Is(kNotFound));
  Result<std::optional<ChannelRow>> kept = store_->ChannelById(b);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->secrets, std::string("\x01\x00sealed", 8));  // binary intact
}

}  // namespace
}  // namespace vorlix::dashboard::store
