// modbus-reference-server [-p PORT] [-t SECONDS] [--pause-us N]: a plain
// libmodbus TCP server on 127.0.0.1, the yardstick scripts/bench measures
// our server against. Its tables cover the same address ranges as our register map
// (each from the first window's base to the end of the last block), taken
// from the map's own constants; unlike ours it also serves the gaps.
//
// One thread, select() over the listening socket and every client, as
// libmodbus's own multi-client examples do. PORT 0 (the default) binds any
// free port; the ready line "modbus-reference-server: libmodbus V, 127.0.0.1
// port N" tells which. Ends on SIGTERM, SIGINT or after SECONDS (default 600).
//
// --pause-us N sleeps N microseconds after each pass that served a request
// (timer slack 1 us), as our server's connection threads do between request
// cycles, so that a comparison measures the servers and not the pause.

#include <errno.h>
#include <getopt.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "modbus/ModbusApplication.h"

namespace {

volatile std::sig_atomic_t g_Stop = 0;
void OnSignal(int) { g_Stop = 1; }

struct Span {
    int start;
    int count;
};

// From the first window's base to the end of the last block.
Span Covering(Modbus::Table table)
{
    const auto description = Modbus::DescribeTable(table);
    const auto& first = description.windows.front();
    const auto& last = description.windows.back();
    return {first.base, last.base + last.size - first.base};
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    int lifetimeSeconds = 600;
    int pauseMicroseconds = 0;
    const option longOptions[] = {{"pause-us", required_argument, nullptr, 'u'}, {nullptr, 0, nullptr, 0}};
    for (int opt; (opt = getopt_long(argc, argv, "p:t:u:", longOptions, nullptr)) != -1;) {
        if (opt == 'p') port = std::atoi(optarg);
        else if (opt == 't') lifetimeSeconds = std::atoi(optarg);
        else if (opt == 'u') pauseMicroseconds = std::atoi(optarg);
        else return 2;
    }
    if (pauseMicroseconds < 0 || pauseMicroseconds > 1000000) {
        std::fprintf(stderr, "modbus-reference-server: --pause-us %d is not within 0..1000000\n", pauseMicroseconds);
        return 2;
    }
    if (pauseMicroseconds > 0) prctl(PR_SET_TIMERSLACK, 1000UL);

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const Span coils = Covering(Modbus::Table::Coils);
    const Span discrete = Covering(Modbus::Table::DiscreteInputs);
    const Span holding = Covering(Modbus::Table::HoldingRegisters);
    const Span input = Covering(Modbus::Table::InputRegisters);
    modbus_mapping_t* mapping =
        modbus_mapping_new_start_address(coils.start, coils.count, discrete.start, discrete.count, holding.start,
                                         holding.count, input.start, input.count);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (mapping == nullptr || ctx == nullptr) {
        std::fprintf(stderr, "modbus-reference-server: cannot set up: %s\n", modbus_strerror(errno));
        return 1;
    }
    const int listener = modbus_tcp_listen(ctx, 4);
    if (listener < 0) {
        std::fprintf(stderr, "modbus-reference-server: cannot listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    std::printf("modbus-reference-server: libmodbus %u.%u.%u, 127.0.0.1 port %u\n", libmodbus_version_major,
                libmodbus_version_minor, libmodbus_version_micro, ntohs(bound.sin_port));
    std::printf("modbus-reference-server: pause after a served request %d us\n", pauseMicroseconds);
    std::printf("modbus-reference-server: coils %d+%d, discrete inputs %d+%d, holding registers %d+%d, "
                "input registers %d+%d\n",
                coils.start, coils.count, discrete.start, discrete.count, holding.start, holding.count, input.start,
                input.count);
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
    std::set<int> clients;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!g_Stop && std::chrono::steady_clock::now() < deadline) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        int highest = listener;
        for (int fd : clients) {
            FD_SET(fd, &readable);
            if (fd > highest) highest = fd;
        }
        timeval tick{0, 200000};  // to notice the deadline
        const int ready = select(highest + 1, &readable, nullptr, nullptr, &tick);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("modbus-reference-server: select");
            break;
        }
        if (FD_ISSET(listener, &readable)) {
            int socket = listener;
            const int client = modbus_tcp_accept(ctx, &socket);
            if (client >= 0 && client < FD_SETSIZE) clients.insert(client);
            else if (client >= 0) close(client);
        }
        bool served = false;
        for (auto it = clients.begin(); it != clients.end();) {
            const int fd = *it;
            if (!FD_ISSET(fd, &readable)) {
                ++it;
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int length = modbus_receive(ctx, query);
            if (length > 0) {
                modbus_reply(ctx, query, length, mapping);
                served = true;
            }
            if (length < 0) {
                // The client closed or sent garbage.
                close(fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        if (served && pauseMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
    }
    for (int fd : clients) close(fd);
    close(listener);
    modbus_free(ctx);
    modbus_mapping_free(mapping);
    std::printf("modbus-reference-server: exiting\n");
    return 0;
}
