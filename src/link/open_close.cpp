#include <new>

#include "common/trace_file.h"
#include "divor.h"
#include "link/guard.h"
#include "link/links.h"

using namespace divor;

// The port name chooses the link (link/link.h); the link's state closes its
// port again on every failure after opening, the record's allocation and a
// full table included.
extern "C" DIVOR_API int32_t DIVOR_CALL CT_open(const char* port, int32_t param) {
    return GuardedCall(int32_t{-1}, [&]() -> int32_t {
        if (port == nullptr) return -1;
        const Link& link = LinkForPort(port);
        std::unique_ptr<LinkState> state = link.open(port, param);
        if (!state) return -1;
        auto reader = std::make_shared<ReaderHandle>();
        reader->LinkRow = &link;
        reader->LinkData = std::move(state);
        const int32_t handle = RegisterReader(std::move(reader));  // a refused one closes its link
        if (handle != -1) OpenTraceFile(handle);                   // DIVOR_TRACE
        return handle;
    });
}

// The handle stops working at once; calls still running on it (each bounded
// by the link's timeouts) are waited for, and the port is closed before the
// call returns, so that it can be opened again straight away.
extern "C" DIVOR_API int32_t DIVOR_CALL CT_close(int32_t handle) {
    return GuardedCall(int32_t{-1}, [&]() -> int32_t {
        HandleRef reader = UnregisterReader(handle);
        if (!reader) return -1;
        reader->Closing.store(true, std::memory_order_release);
        WaitForCalls(*reader);
        CloseTraceFile(handle);
        if (reader->LinkRow == nullptr || !reader->LinkData) return -1;
        const bool closed = reader->LinkRow->close(*reader->LinkData);
        reader->LinkData.reset();
        return closed ? 0 : -1;
    });
}
