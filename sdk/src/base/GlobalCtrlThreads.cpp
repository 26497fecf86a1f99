// The controller's two background threads: the periodic inquiry and the address check, which
// restarts the services when the adapters' addresses change.
#include "base/GlobalCtrl.h"

#include "module/adapter/AdapterInfo.h"
#include "module/device/Service.h"
#include "utils/SdkLog.h"
#include "utils/SdkThread.h"
#include "yar/yar_addr.h"
#include "yar/yar_string.h"
#include "yar/yar_time.h"

namespace ZEVA {

namespace {

constexpr uint32_t kRestartDelayMs = 10000;  // settling time after an address change

}  // namespace

// The stop event is cleared first, so a thread created after StopQueryThread does not exit at
// once. False when no thread could be made.
bool CGlobalCtrl::CreateQueryThread() {
    m_QueryStop.Clear();
    m_hQueryThreadId = YAR_Thread_Create(LocalSendInquiryThread, this, 0, 0, 0, 0);
    return m_hQueryThreadId != nullptr;
}

// The flag is cleared before creation for the same reason as the inquiry thread's event.
bool CGlobalCtrl::CreateCheckIPThread() {
    m_bStopCheckIPThread.store(0);
    m_hCheckIPThreadId = YAR_Thread_Create(LocalCheckIPThread, this, 0, 0, 0, 0);
    return m_hCheckIPThreadId != nullptr;
}

// Setting the event also wakes the thread from its one-second wait while periodic inquiry is off,
// so the join does not wait for that second to end.
void CGlobalCtrl::StopQueryThread() {
    m_QueryStop.Set();
    JoinThreadLogged(m_hQueryThreadId, "CGlobalCtrl::Cleanup", "m_hQueryThreadId");
}

// The thread checks the flag between 100-ms sleeps, including those inside the restart delay, so
// the join returns within about that step.
void CGlobalCtrl::StopCheckIPThread() {
    m_bStopCheckIPThread.store(1);
    JoinThreadLogged(m_hCheckIPThreadId, "CGlobalCtrl::Cleanup", "m_hCheckIPThreadId");
}

// Common shape of the two inquiry calls. It fails with ZEVA_ERR_NOT_START, else asks every
// service. The result is 1 when at least one service succeeded.
template <class Fn>
int CGlobalCtrl::AskEveryService(const char *pNotStarted, const char *pSuccess, Fn fn) {
    if (!IsStarted()) {
        ZEVA_LOG_ERR("%s", pNotStarted);
        SetLastError(ZEVA_ERR_NOT_START);
        return 0;
    }
    int sent = 0;
    for (const std::unique_ptr<CService> &service : m_pService) {
        if (service && fn(*service)) {
            ZEVA_LOG_INF("%s", pSuccess);
            sent = 1;
        }
    }
    return sent;
}

int CGlobalCtrl::SendInquiry() {
    return AskEveryService("[CGlobalCtrl::SendInquiry] ZEVA not start", "[SendInquiry] Success!",
                           [](CService &service) { return service.SendInquiry(); });
}

int CGlobalCtrl::InquirySpecificSubnet(const ZEVA_SUBNET_INFO *pSubnetInfo) {
    return AskEveryService("[CGlobalCtrl::InquirySpecificSubnet] ZEVA not start",
                           "[CGlobalCtrl::InquirySpecificSubnet] Success!",
                           [pSubnetInfo](CService &service) { return service.InquirySpecificSubnet(pSubnetInfo); });
}

// Feeds a datagram the caller received itself to every service as unicast data. It returns 1
// whenever started, whatever the services made of it.
int CGlobalCtrl::ParseData(const char *pData, uint32_t dwLen) {
    if (!IsStarted()) {
        ZEVA_LOG_ERR("[CGlobalCtrl::ParseData] ZEVA not start");
        SetLastError(ZEVA_ERR_NOT_START);
        return 0;
    }
    for (uint32_t i = 0; i < m_dwServiceNum; ++i)
        if (m_pService[i])
            m_pService[i]->ProcessUdpData(pData, dwLen, SOURCE_UNICAST);
    return 1;
}

// The inquiry thread's send: no started check and no logging of its own.
void CGlobalCtrl::SendInquiryOnServices() {
    for (uint32_t i = 0; i < m_dwServiceNum; ++i)
        if (m_pService[i])
            m_pService[i]->SendInquiry();
}

// Every m_dwAutoRequestInterval seconds, sends an inquiry on every service and then runs
// OfflineSweep; 0 turns that off. The interval is read on each pass, so a change applies without a
// restart. Example: with 30, the first round goes out once more than 30000 ms have passed since
// the thread began.
uint32_t CGlobalCtrl::LocalSendInquiryThread(void *pParam) {
    CGlobalCtrl *self = static_cast<CGlobalCtrl *>(pParam);
    uint64_t last = YAR_GetTimeTick();
    while (!self->m_QueryStop.IsSet()) {
        uint32_t interval = self->m_dwAutoRequestInterval.load();
        if (interval == 0) {
            self->m_QueryStop.WaitFor(1000);  // no periodic inquiry: look at the setting once a second
            continue;
        }
        if (YAR_GetTimeTick() - last > uint64_t(interval) * 1000) {
            uint32_t devices = 0;
            {
                // The count is taken under the list lock, only for the log line.
                yar::yar_guard guard(&self->m_hListMutex);
                devices = self->m_dwDeviceNum;
            }
            ZEVA_LOG_INF("[CGlobalCtrl::LocalSendInquiryThread] m_dwDeviceNum[%d]", devices);
            self->SendInquiryOnServices();
            self->OfflineSweep();
            last = YAR_GetTimeTick();
        }
        // The 5-ms step bounds both how late a stop is seen and how far a round overshoots its
        // interval.
        YAR_Sleep(5);
    }
    return 0;
}

// Sleeps in short steps; false as soon as the address-check thread is told to stop.
bool CGlobalCtrl::WaitUnlessStopping(uint32_t dwMs) {
    // dwMs is walked in 100-ms steps. Example: 10000 gives 100 checks of the flag.
    for (uint32_t waited = 0; waited < dwMs; waited += 100) {
        if (m_bStopCheckIPThread.load())
            return false;
        YAR_Sleep(100);
    }
    // Checked once more, so a stop set during the last sleep still reports false.
    return !m_bStopCheckIPThread.load();
}

// The restart runs under the interface lock, so no export sends on a service meanwhile. A stop
// holds that lock while it joins this thread, so the wait gives up once the stop flag is set.
bool CGlobalCtrl::LockForRestart() {
    while (InterfaceLock().TryLock() != 0) {
        if (m_bStopCheckIPThread.load())
            return false;
        YAR_Sleep(10);
    }
    return true;
}

// Stops the inquiry thread and every service, then starts each service again with the stored
// multicast setting and no frame capture. Each start that failed is logged with its adapter's
// addresses, and the inquiry thread is recreated. A service whose start failed stays stopped until
// the next restart.
void CGlobalCtrl::RestartServices() {
    if (!LockForRestart())
        return;
    StopQueryThread();
    for (const std::unique_ptr<CService> &service : m_pService)
        if (service)
            service->Stop();
    CAdapterInfo *adapters = CAdapterInfo::GetInstance();
    for (int i = 0; i < MAX_SERVICE_NUM; ++i) {
        if (!m_pService[i] || m_pService[i]->Start(m_bMulticast, 0))
            continue;
        ADAPTER_ENTRY e{};
        adapters->GetAdapter(i, &e);
        char ipv6[64] = {};
        YAR_InetNtop(YAR_AF_INET6, e.byIPv6, ipv6, sizeof ipv6);
        ZEVA_LOG_ERR("[CGlobalCtrl::LocalCheckIPThread] Start AdapterNum[%d] service failed, syestem Error is %d!  "
                     "ipv4[%s] mac[%s] ipv6[%s] desc[%s]",
                     i, Morva_GetSysLastError(), e.szIPv4, e.szMAC, ipv6, e.szDesc);
    }
    // The inquiry thread comes back once the services are running again.
    if (!CreateQueryThread())
        ZEVA_LOG_ERR("[CGlobalCtrl::LocalCheckIPThread] YAR_Thread_Create Query failed!");
    InterfaceLock().Unlock();
}

// Checks the adapters every m_dwCheckIPInterval seconds, or at once after a send failure was
// flagged. exchange clears the flag, so one failure triggers one check. On a change it waits
// kRestartDelayMs, then restarts; a stop during that wait ends the thread.
uint32_t CGlobalCtrl::LocalCheckIPThread(void *pParam) {
    CGlobalCtrl *self = static_cast<CGlobalCtrl *>(pParam);
    uint64_t last = YAR_GetTimeTick();
    while (!self->m_bStopCheckIPThread.load()) {
        bool due = YAR_GetTimeTick() - last > uint64_t(self->m_dwCheckIPInterval) * 1000;
        if (self->m_bSendFailed.exchange(false) || due) {
            last = YAR_GetTimeTick();
            // Compares IPv4 addresses only and replaces the adapter table when they changed.
            if (CAdapterInfo::GetInstance()->IsAdapterChanged(1, 0)) {
                if (!self->WaitUnlessStopping(kRestartDelayMs))
                    break;
                ZEVA_LOG_INF("[CGlobalCtrl::LocalCheckIPThread] IP address changed[%d]", 1);
                self->RestartServices();
            }
        }
        YAR_Sleep(100);
    }
    return 0;
}

}  // namespace ZEVA
