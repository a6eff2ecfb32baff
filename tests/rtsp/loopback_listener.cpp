/*
 * Runs a small TCP server on one thread, handing each accepted connection to a callback and
 * closing it afterwards. The constructor opens the socket and the wake pipe before the thread
 * starts; the destructor sets quit, writes to the pipe, joins and only then closes the
 * descriptors. Connections are served one after another, so a long conversation keeps the next
 * client waiting.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

LoopbackListener::LoopbackListener(Conversation conversation) : conversation(std::move(conversation))
{
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd, 8) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wakeFd, O_CLOEXEC) != 0) {
        if (listenFd >= 0) {
            close(listenFd);
        }
        throw std::runtime_error("loopback listener: cannot listen");
    }
    // Port 0 was bound, so getsockname supplied the number the kernel chose.
    port_ = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener()
{
    quit = true;
    [[maybe_unused]] const ssize_t woken = write(wakeFd[1], "x", 1);
    thread.join();
    close(listenFd);
    close(wakeFd[0]);
    close(wakeFd[1]);
}

void LoopbackListener::serve()
{
    while (!quit) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
        // With no timeout, an idle wait at shutdown ends through the pipe.
        if (poll(fds, 2, -1) <= 0 || fds[1].revents) {
            continue;
        }
        const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            conversation(client);
            close(client);
        }
    }
}
