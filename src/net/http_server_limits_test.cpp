#include "net/http_server_limits.hpp"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

ClientAddress address(std::uint8_t last) {
  ClientAddress a{};
  a[15] = last;
  return a;
}

TEST(DescriptorBudgetTest, SharesForStreamsAndAddresses) {
  struct Case {
    std::size_t total, perAddress;
    std::size_t wantPerAddress, wantStreamShare;
  };
  const Case cases[] = {
      {1000, 256, 256, 750},  // the option rules
      {200, 256, 100, 150},   // never more than half the total per address
      {200, 0, 100, 150},     // 0: only that bound
      {4, 256, 2, 3},         // a stream needs two: one fits in three
      {1, 256, 1, 0},         // too small for any stream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    DescriptorBudget b(c.total, c.perAddress);
    EXPECT_EQ(b.perAddress(), c.wantPerAddress);
    EXPECT_EQ(b.streamShare(), c.wantStreamShare);
  }
}

TEST(DescriptorBudgetTest, CountsConnectionsStreamsAndAddresses) {
  using A = DescriptorBudget::Admission;
  DescriptorBudget b(8, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.admitConnection(address(1)), A::kAdmitted);
  EXPECT_EQ(b.admitConnection(address(1)), A::kAddressFull);
  // Streams take two descriptors each, within six of the eight.
  EXPECT_TRUE(b.admitStream());
  EXPECT_TRUE(b.admitStream());
  EXPECT_TRUE(b.admitStream());
  EXPECT_FALSE(b.admitStream());
  EXPECT_EQ(b.usage().descriptors, 6u);
  EXPECT_EQ(b.admitConnection(address(2)), A::kAdmitted);
  EXPECT_EQ(b.admitConnection(address(3)), A::kAdmitted);
  EXPECT_EQ(b.admitConnection(address(4)), A::kNoDescriptor);
  b.releaseStream();
  EXPECT_EQ(b.admitConnection(address(4)), A::kAdmitted);
  // Every descriptor is taken: a stream finds none even within its share.
  EXPECT_FALSE(b.admitStream());
  b.releaseConnection(address(1));
  EXPECT_EQ(b.admitConnection(address(1)), A::kAdmitted);
  EXPECT_EQ(b.usage().connections, 6u);
  EXPECT_EQ(b.usage().streams, 2u);
}

TEST(BodyAccountTest, GrowsWithTheBodyWithinTheBudget) {
  BodyBudget budget(10000);
  BodyAccount account(budget, address(1));
  std::string body;
  // Doubling, but never past the announced length.
  struct Step {
    std::size_t needed, most, capacity;
  };
  const Step steps[] = {{100, 4096, 100}, {150, 4096, 200}, {4095, 4096, 4095}, {4096, 4096, 4096}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.needed);
    ASSERT_TRUE(account.reserve(body, s.needed, s.most));
    body.resize(s.needed, 'x');
    EXPECT_EQ(body.capacity(), s.capacity);
    EXPECT_EQ(budget.inUse(), s.capacity);
  }
  // A second body that would pass the limit is refused and left as it was.
  BodyAccount other(budget, address(2));
  std::string second = "kept";
  EXPECT_FALSE(other.reserve(second, 6000, 6000));
  EXPECT_TRUE(other.refused());
  EXPECT_EQ(second, "kept");
  EXPECT_EQ(budget.inUse(), 4096u);
  account.release();
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_TRUE(other.reserve(second, 6000, 6000));
  EXPECT_EQ(second, "kept");
  EXPECT_EQ(budget.inUse(), second.capacity());
}

// A budget open to anyone: one address cannot take more than its share,
// however many connections it holds, and what it gives back is its own.
TEST(BodyAccountTest, ShareOfOneAddressIsBounded) {
  BodyBudget budget(10000, 3000);
  BodyAccount first(budget, address(1)), second(budget, address(1)), other(budget, address(2));
  std::string a, b, c;
  ASSERT_TRUE(first.reserve(a, 2000, 2000));
  EXPECT_FALSE(budget.fits(1500, address(1)));
  EXPECT_TRUE(budget.fits(1500, address(2)));
  EXPECT_FALSE(second.reserve(b, 1500, 1500));
  EXPECT_TRUE(second.refused());
  EXPECT_TRUE(other.reserve(c, 3000, 3000));
  first.release();
  EXPECT_TRUE(second.reserve(b, 1500, 1500));
  EXPECT_EQ(budget.inUse(), b.capacity() + c.capacity());
  second.release();
  other.release();
  EXPECT_EQ(budget.inUse(), 0u);
  // Switching an account to another budget gives back what it held.
  BodyBudget authenticated(10000);
  ASSERT_TRUE(first.reserve(a, 2500, 2500));
  first.use(authenticated);
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_TRUE(first.reserve(a, 8000, 8000));
  EXPECT_EQ(authenticated.inUse(), a.capacity());
}

}  // namespace
}  // namespace tolvex
