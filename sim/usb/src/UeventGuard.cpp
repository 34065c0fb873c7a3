/*
 * Redirects umockdev's own connect and sendmsg calls by rewriting its relocation slots, so calls
 * from other code in the process are unaffected. findSlots walks libumockdev's dynamic section for
 * the PLT and RELA entries naming those two symbols. guardUeventDelivery saves the current targets
 * and writes the wrappers in their place, opening RELRO pages for the write. guardedConnect marks
 * a socket whose listener file has vanished as connected; guardedSendmsg then reports that
 * socket's next send as complete, and it retries, waits or reports success for the other failures.
 */
#include "UeventGuard.h"

#include <elf.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fpsim::usb::detail
{
namespace
{

using Rela = ElfW(Rela);
using ConnectFn = int (*)(int, const sockaddr *, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr *, int);

// Set before the slots are replaced, so the wrappers always have a target to forward to.
ConnectFn g_connect = nullptr;
SendmsgFn g_sendmsg = nullptr;

// Sockets whose listener was gone at connect: their one send is dropped.
std::mutex g_goneMutex;
std::set<int> g_gone;

// How long a listener whose queue is full gets to make room before its
// event is dropped. Far above what a live listener needs, even under load.
constexpr auto kFullQueueWait = std::chrono::seconds(5);

// Sum of the iovec lengths, the value a complete send returns; a null message counts as 0.
ssize_t messageLength(const msghdr *msg)
{
    size_t n = 0;
    for (size_t i = 0; msg != nullptr && i < msg->msg_iovlen; ++i)
        n += msg->msg_iov[i].iov_len;
    return static_cast<ssize_t>(n);
}

// umockdev removes a socket that refuses the connection (a listener that
// ended without closing it) itself; one that vanished since the listing is a
// listener that closed it.
int guardedConnect(int fd, const sockaddr *addr, socklen_t length)
{
    const int rc = g_connect(fd, addr, length);
    // Success and every error except ENOENT, including ECONNREFUSED, pass through unchanged for
    // umockdev to handle.
    if (rc == 0 || errno != ENOENT)
        return rc;
    std::lock_guard<std::mutex> lock(g_goneMutex);
    g_gone.insert(fd);
    return 0;
}

ssize_t guardedSendmsg(int fd, const msghdr *msg, int flags)
{
    {
        std::lock_guard<std::mutex> lock(g_goneMutex);
        if (g_gone.erase(fd) != 0)
            return messageLength(msg);
    }
    // One deadline covers every EINTR retry and every wait for room.
    const auto giveUp = std::chrono::steady_clock::now() + kFullQueueWait;
    while (true) {
        const ssize_t rc = g_sendmsg(fd, msg, flags);
        if (rc >= 0)
            return rc;
        const int err = errno;
        if (err == EINTR)
            continue;
        // The listener closed between connect and send.
        if (err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN || err == EPIPE || err == ENOENT)
            return messageLength(msg);
        if (err != EAGAIN && err != EWOULDBLOCK) {
            errno = err;
            return rc;
        }
        // Waits for room for at most the time left; whatever poll returns, the loop tries the send
        // again and checks the deadline anew.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        // Five seconds after the first attempt the event counts as sent, though the listener never
        // got it.
        if (left.count() <= 0)
            return messageLength(msg); // a listener that reads nothing misses this event
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// The symbol index is the upper 32 bits of r_info on 64-bit ELF and the upper 24 bits on 32-bit
// ELF.
size_t relocationSymbol(uint64_t info)
{
    return sizeof(void *) == 8 ? static_cast<size_t>(info >> 32) : static_cast<size_t>(info >> 8);
}

// found is set when libumockdev is seen even if its slots are not, so the caller can report one
// error for both cases.
struct Slots {
    void **connect = nullptr;
    void **sendmsg = nullptr;
    uintptr_t relroStart = 0, relroEnd = 0;
    bool found = false;
};

// Returns 1 to end the walk once libumockdev is seen, whether or not its tables could be read.
int findSlots(dl_phdr_info *info, size_t, void *data)
{
    auto *slots = static_cast<Slots *>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libumockdev.so") == nullptr)
        return 0;
    slots->found = true;
    const ElfW(Dyn) *dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + ph.p_vaddr);
        // The range the loader makes read-only after relocation; replace uses it to restore that
        // protection.
        if (ph.p_type == PT_GNU_RELRO) {
            slots->relroStart = info->dlpi_addr + ph.p_vaddr;
            slots->relroEnd = slots->relroStart + ph.p_memsz;
        }
    }
    if (dynamic == nullptr)
        return 1;
    // The loader has made these addresses absolute on most targets; where it
    // has not, they are offsets into the object.
    auto absolute = [info](ElfW(Addr) a) { return a < info->dlpi_addr ? a + info->dlpi_addr : a; };
    const ElfW(Sym) *symbols = nullptr;
    const char *names = nullptr;
    const Rela *tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    bool rela = true;
    // absolute adds the load base only to values below it: with base 0x7f0000000000, an entry of
    // 0x3000 becomes 0x7f0000003000.
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symbols = reinterpret_cast<const ElfW(Sym) *>(absolute(d->d_un.d_ptr));
            break;
        case DT_STRTAB:
            names = reinterpret_cast<const char *>(absolute(d->d_un.d_ptr));
            break;
        case DT_JMPREL:
            tables[0] = reinterpret_cast<const Rela *>(absolute(d->d_un.d_ptr));
            break;
        case DT_PLTRELSZ:
            sizes[0] = d->d_un.d_val;
            break;
        case DT_PLTREL:
            // Only Rela entries are parsed; if the PLT table holds Rel entries, no slot is found
            // and the caller throws.
            rela = d->d_un.d_val == DT_RELA;
            break;
        case DT_RELA:
            tables[1] = reinterpret_cast<const Rela *>(absolute(d->d_un.d_ptr));
            break;
        case DT_RELASZ:
            sizes[1] = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    if (symbols == nullptr || names == nullptr || !rela)
        return 1;
    for (int t = 0; t < 2; ++t) {
        // Table sizes are in bytes; the PLT table is read before the RELA one, so a later match
        // for the same name overwrites an earlier slot.
        for (size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(Rela); ++i) {
            const Rela &r = tables[t][i];
            const char *name = names + symbols[relocationSymbol(r.r_info)].st_name;
            // r_offset is relative to the load base.
            void **slot = reinterpret_cast<void **>(info->dlpi_addr + r.r_offset);
            if (std::strcmp(name, "connect") == 0)
                slots->connect = slot;
            else if (std::strcmp(name, "sendmsg") == 0)
                slots->sendmsg = slot;
        }
    }
    return 1;
}

void replace(void **slot, void *with, const Slots &slots)
{
    // mprotect needs a page-aligned start: with 4096-byte pages a slot at ...1238 gives ...1000.
    const long page = ::sysconf(_SC_PAGESIZE);
    const uintptr_t at = reinterpret_cast<uintptr_t>(slot);
    void *start = reinterpret_cast<void *>(at & ~static_cast<uintptr_t>(page - 1));
    if (::mprotect(start, static_cast<size_t>(page), PROT_READ | PROT_WRITE) != 0)
        throw std::runtime_error(std::string("fpsim-usb: cannot guard umockdev's uevents: ") +
                                 std::strerror(errno));
    // An atomic store, so a thread calling connect or sendmsg at the same moment reads either the
    // old or the new pointer whole.
    __atomic_store_n(slot, with, __ATOMIC_SEQ_CST);
    // Only pages inside RELRO go back to read-only; other slot pages are left read-write.
    if (at >= slots.relroStart && at < slots.relroEnd)
        (void)::mprotect(start, static_cast<size_t>(page), PROT_READ);
}

} // namespace

void guardUeventDelivery()
{
    // If the lambda throws, the flag stays unset and a later call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        Slots slots;
        dl_iterate_phdr(findSlots, &slots);
        if (!slots.found || slots.connect == nullptr || slots.sendmsg == nullptr)
            throw std::runtime_error("fpsim-usb: umockdev's uevent calls (connect, sendmsg) not found");
        // The originals are read before anything is written, so the wrappers forward to what
        // umockdev's calls reached until now.
        g_connect = reinterpret_cast<ConnectFn>(*slots.connect);
        g_sendmsg = reinterpret_cast<SendmsgFn>(*slots.sendmsg);
        replace(slots.connect, reinterpret_cast<void *>(&guardedConnect), slots);
        replace(slots.sendmsg, reinterpret_cast<void *>(&guardedSendmsg), slots);
    });
}

} // namespace fpsim::usb::detail
