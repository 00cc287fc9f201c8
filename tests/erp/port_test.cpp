// The service on its own port, 12389, on loopback (this program holds the port's lock).
#include "ErpTestSupport.h"

namespace erp_test {
namespace {

// The port is fixed: test runs of other build folders on this machine wait their turn.
class ErpFixedPort : public ErpTest {
  tvtest::MachineLock port_{"port12389"};
};

TEST_F(ErpFixedPort, TheServiceListensOnPort12389ByDefault) {
  ErpService service(ctx_);
  EXPECT_EQ(service.Options().port, 12389);
  EXPECT_EQ(service.Options().bindAddress, "127.0.0.1");  // loopback unless erpbind names an address
  ASSERT_EQ(service.Activate(), 0) << service.LastError();
  EXPECT_EQ(service.Port(), 12389);

  const fs::path job = Job("P12389");
  EXPECT_EQ(WhilePumping([&] { return Exchange(12389, FilekpRequest(job.string())); }), FilekpReply(0));
  EXPECT_FALSE(fs::exists(job));

  // A second service on the same port is refused, the first keeps answering.
  ErpService second(ctx_);
  EXPECT_EQ(second.Activate(), -1);
  EXPECT_EQ(second.LastError(), "端口已被占用");
  EXPECT_EQ(WhilePumping([&] { return Exchange(12389, Request("sendheart")); }), std::string());
  service.Deactivate();
}

}  // namespace
}  // namespace erp_test
