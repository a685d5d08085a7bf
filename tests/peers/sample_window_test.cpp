#include <gtest/gtest.h>

#include "peers/core/sample_window.h"
#include "peers/conn/throughput.h"

namespace tessarin::peers {
namespace {

TEST(SampleWindow, NewWindowHasZeroMeans) {
  SampleWindow w(15);
  EXPECT_EQ(w.mean_u32(), 0u);
  EXPECT_EQ(w.mean_f64(), 0.0);
}

TEST(SampleWindow, OverwritesTheOldestAndKeepsTheSum) {
  SampleWindow w(15);
  for (uint32_t v = 1; v <= 16; ++v) w.record(v);
  EXPECT_EQ(w.count(), 15u);
  EXPECT_EQ(w.cell(0), 16u);  // the cell that held 1
  EXPECT_EQ(w.sum(), 135u);
  EXPECT_EQ(w.mean_u32(), 9u);
}

TEST(SampleWindow, SmallerValueLowersTheSum) {
  SampleWindow w(2);
  w.record(100);
  w.record(50);
  w.record(30);  // overwrites 100
  EXPECT_EQ(w.sum(), 80u);
  EXPECT_EQ(w.count(), 2u);
}

TEST(SampleWindow, LossWindowMean) {
  SampleWindow w(100);
  for (uint32_t v : {1u, 1u, 1u, 0u}) w.record(v);
  EXPECT_DOUBLE_EQ(w.mean_f64(), 0.75);
}

TEST(SampleWindow, SumWrapsLikeTheCells) {
  SampleWindow w(2);
  w.record(0xffffffffu);
  w.record(2);
  EXPECT_EQ(w.sum(), 1u);  // modulo 2^32
  w.record(0);             // overwrites 0xffffffff
  EXPECT_EQ(w.sum(), 2u);
}

TEST(SampleWindow, ZeroCapacityIsRaisedToOne) {
  SampleWindow w(0);
  w.record(7);
  w.record(9);
  EXPECT_EQ(w.capacity(), 1u);
  EXPECT_EQ(w.mean_u32(), 9u);
}

TEST(Throughput, CountsEachDirection) {
  Throughput t;
  EXPECT_EQ(t.values(), Throughput::Values{});
  t.record_tx(40);
  t.record_tx(60);
  t.record_rx(10);
  EXPECT_EQ(t.values(), (Throughput::Values{100, 10, 2, 1}));
  EXPECT_EQ(t.debug_string(), "Throughput { tx_bytes: 100, rx_bytes: 10, tx_packets: 2, rx_packets: 1 }");
}

}  // namespace
}  // namespace tessarin::peers
