// quorvex_modbus_bare_server PORT: the floor of figure 20, libmodbus alone
// (modbus_mapping_new + modbus_reply) on 127.0.0.1:PORT, one client at a
// time, 15 input registers. The same program natively and, built for
// Windows, under Wine, so that each gateway is measured against the bare
// library on its own system. Runs until it is killed.
#include <modbus/modbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: quorvex_modbus_bare_server PORT\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(8, 8, 8, 15);
  if (ctx == nullptr || map == nullptr) return 1;
  for (int i = 0; i < 15; ++i) map->tab_input_registers[i] = static_cast<std::uint16_t>(i);
  int listener = modbus_tcp_listen(ctx, 1);
  if (listener < 0) return 1;
  for (;;) {
    if (modbus_tcp_accept(ctx, &listener) < 0) return 1;
    std::uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      int n = modbus_receive(ctx, req);
      if (n < 0) break;
      if (n > 0) modbus_reply(ctx, req, n, map);
    }
    modbus_close(ctx);
  }
}
