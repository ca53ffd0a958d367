// libmodbus: a client reads and writes the holding registers of a libmodbus
// server over loopback, and gets the server's exception for an address
// outside its map.
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "test_support.h"

namespace {

using Context = std::unique_ptr<modbus_t, decltype(&modbus_free)>;

// A server on 127.0.0.1 (ephemeral port) that answers one client until it
// leaves, from four holding registers.
class ModbusServer {
 public:
  ModbusServer() {
    map_ = modbus_mapping_new(0, 0, 4, 0);
    const std::uint16_t initial[4] = {0x1234, 0x5678, 0, 0xFFFF};
    for (int i = 0; i < 4; ++i) map_->tab_registers[i] = initial[i];
    if (!ctx_) return;
    listener_ = modbus_tcp_listen(ctx_.get(), 1);
    if (listener_ < 0) return;
    qvx::net::Address local{};
    qvx::net::localAddress(static_cast<qvx::net::Socket>(listener_), &local);
    port_ = qvx::net::portOf(local);
    modbus_set_indication_timeout(ctx_.get(), 10, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ModbusServer() {
    join();
    if (listener_ >= 0) qvx::net::closeSocket(static_cast<qvx::net::Socket>(listener_));
    modbus_mapping_free(map_);
  }
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  int port() const { return port_; }
  // Waits until the client has left (or 10 s passed without a request).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t registerValue(int i) const { return map_->tab_registers[i]; }

 private:
  void serve() {
    if (qvx::net::waitReadable(static_cast<qvx::net::Socket>(listener_), 10, 0) != 1) return;
    if (modbus_tcp_accept(ctx_.get(), &listener_) < 0) return;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      const int length = modbus_receive(ctx_.get(), query);
      if (length < 0) break;  // the client closed, or 10 s without a request
      if (length > 0) modbus_reply(ctx_.get(), query, length, map_);
    }
    modbus_close(ctx_.get());
  }

  qvx::test::SocketLayer sockets_;
  Context ctx_{modbus_new_tcp("127.0.0.1", 0), modbus_free};
  modbus_mapping_t* map_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(LibmodbusTest, ClientReadsAndWritesTheRegistersOfAServer) {
  ModbusServer server;
  ASSERT_NE(server.port(), 0) << "the server does not listen";
  {
    Context client(modbus_new_tcp("127.0.0.1", server.port()), modbus_free);
    ASSERT_TRUE(client);
    modbus_set_response_timeout(client.get(), 5, 0);
    ASSERT_EQ(modbus_connect(client.get()), 0) << modbus_strerror(errno);

    std::uint16_t registers[4] = {};
    ASSERT_EQ(modbus_read_registers(client.get(), 0, 4, registers), 4) << modbus_strerror(errno);
    EXPECT_EQ(registers[0], 0x1234);
    EXPECT_EQ(registers[1], 0x5678);
    EXPECT_EQ(registers[2], 0);
    EXPECT_EQ(registers[3], 0xFFFF);

    ASSERT_EQ(modbus_write_register(client.get(), 2, 0xBEEF), 1) << modbus_strerror(errno);
    ASSERT_EQ(modbus_read_registers(client.get(), 2, 1, registers), 1);
    EXPECT_EQ(registers[0], 0xBEEF);

    // Register 4 is past the server's map: its exception, not a timeout.
    EXPECT_EQ(modbus_read_registers(client.get(), 3, 2, registers), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
    modbus_close(client.get());
  }
  // The write reached the server's map.
  server.join();
  EXPECT_EQ(server.registerValue(2), 0xBEEF);
}

}  // namespace
