// The declared services fit the record slots and route rows they are installed in, and all
// service headers agree with each other when used together.
#include <gtest/gtest.h>

#include <type_traits>

#include "kx_config_services.h"
#include "kx_hw_services.h"
#include "kx_io_services.h"
#include "kx_miniport_services.h"
#include "kx_os_services.h"
#include "kx_runtime_services.h"
#include "kx_task_services.h"

namespace {

template <typename Slot, typename Function>
constexpr bool Fits = std::is_same_v<Slot, Function>;

// Platform-service slots the miniport fills with core and hardware-layer routines.
static_assert(Fits<KX_OS_IOC_SERVICE, decltype(&KX_OsXorList)>);
static_assert(Fits<KX_OS_IOC_SERVICE, decltype(&KX_OsMemMoveList)>);
static_assert(Fits<KX_OS_IOC_SERVICE, decltype(&KX_OsCompareList)>);
static_assert(Fits<KX_OS_IOC_SERVICE, decltype(&KX_HW_CMN_DeviceIO)>);
static_assert(Fits<KX_OS_IOC_SERVICE, decltype(&KX_PerformIo)>);
static_assert(Fits<KX_INIT_DONE_ROUTINE, decltype(&KX_MiniportInitDone)>);

// Routes installed in the route table rows.
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_StartGenericIo)>);
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_StartGenericIoNVMe)>);
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_RouteFail)>);
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_RouteHold)>);
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_RouteHoldLocked)>);
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_RouteHoldRegion)>);
static_assert(Fits<KX_START_IO_ROUTE, decltype(&KX_RouteHoldRegionLocked)>);
static_assert(Fits<KX_EXIT_IO_ROUTE, decltype(&KX_ExitDriver)>);
static_assert(Fits<KX_EXIT_IO_ROUTE, decltype(&KX_DrainExitDriver)>);
static_assert(Fits<KX_EXIT_IO_ROUTE, decltype(&KX_DrainExitDriverNVMe)>);

// Stages handed over as IOC callbacks.
static_assert(Fits<KX_IOC_CALLBACK, decltype(&KX_ReportMemberError)>);
static_assert(Fits<KX_IOC_CALLBACK, decltype(&KX_BusIoDone)>);
static_assert(Fits<KX_IOC_CALLBACK, decltype(&KX_BusIoDoneNVMe)>);
static_assert(Fits<KX_IOC_CALLBACK, decltype(&KX_FlushAllBitmapsDone)>);

TEST(ServiceRecords, RouteEntryLayout)
{
    EXPECT_EQ(sizeof(KX_ROUTE_ENTRY), 32u);
    EXPECT_EQ(offsetof(KX_ROUTE_ENTRY, StartIo), 0u);
    EXPECT_EQ(offsetof(KX_ROUTE_ENTRY, ExitIo), 8u);
    EXPECT_EQ(offsetof(KX_ROUTE_ENTRY, StartIoNVMe), 16u);
    EXPECT_EQ(offsetof(KX_ROUTE_ENTRY, ExitIoNVMe), 24u);
}

} // namespace
