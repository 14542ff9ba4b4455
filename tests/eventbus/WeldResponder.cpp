// eventbus-weld-responder SOCKET CHANNEL: answers PSWeldCommand reads in
// place (contactor and gas on, the others off), as the daemon does, until
// SIGTERM or SIGINT. Prints "ready" once subscribed.

#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/eventbus/EventClient.h"
#include "platform/eventbus/PSWeldCommand.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: eventbus-weld-responder SOCKET CHANNEL\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Kavenor::EventClient client;
    if (client.Connect(argv[1]) != 0) return 1;
    auto answer = [](void*, Kavenor::KavenorDataTypeBase* message, int, void*) {
        auto* command = static_cast<Kavenor::PSWeldCommand*>(message);
        if (command->GetCommandType() != Kavenor::PSCommandType_e::Read) return;
        command->SetFlag(Kavenor::PSWeldFlags_e::Contactor, true);
        command->SetFlag(Kavenor::PSWeldFlags_e::WireFeedForward, false);
        command->SetFlag(Kavenor::PSWeldFlags_e::WireRetract, false);
        command->SetFlag(Kavenor::PSWeldFlags_e::Gas, true);
        command->SetResponseReady(true);
    };
    if (client.Subscribe(argv[2], answer, Kavenor::PSWeldCommand()) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    client.Disconnect();
    return 0;
}
