// A RabbitMQ node on loopback with the controller's exchanges and queues, for running the daemon
// by hand (scripts/start). Writes the broker URL to the file named by its argument and runs until
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "../../support/broker.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: driver_local_broker URL_FILE\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        zelkor::testing::Broker broker;
        zelkor::testing::Controller(broker.port()).declare_topology();
        std::ofstream(argv[1]) << broker.url() << "\n";
        std::cerr << "broker ready at " << broker.url() << " (data in " << broker.dir() << ")\n";
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::cerr << "driver_local_broker: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
