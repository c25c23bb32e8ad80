// Doubles of the task-engine and cache services array management calls.

#include "admin_doubles.h"

#include "core_fixture.h"

#include "kx_config_services.h"
#include "kx_io_services.h"
#include "kx_logical_device.h"
#include "kx_physical_device.h"
#include "kx_runtime_services.h"
#include "kx_status.h"
#include "kx_task.h"
#include "kx_task_services.h"
#include "service_doubles.h"

namespace kxtest {

// Shared by all the admin doubles; ResetAdminDoubles empties it between fixtures.
AdminDoubles adminDoubles;

void ResetAdminDoubles()
{
    // CoreFixture resets this when it is built and when it is destroyed, so a test finds no calls
    // left from the one before.
    adminDoubles = AdminDoubles{};
}

std::vector<TaskStart> TaskStarts(const CoreFixture& fx, size_t from)
{
    // The Started event of each task kind.
    struct StartEvent {
        uint16_t code;
        uint32_t taskKind;
    };
    // An event 1053 whose first argument is 3 gives the entry {3, KX_TASK_COPY}; events with codes
    // not listed here are passed over.
    static constexpr StartEvent kStarted[] = {{1020, KX_TASK_TRANSFORM},
                                              {1026, KX_TASK_CREATE},
                                              {1023, KX_TASK_CHECK},
                                              {1053, KX_TASK_COPY},
                                              {1017, KX_TASK_RESTORE}};
    std::vector<TaskStart> starts;
    // A start index at or past the end of the events gives an empty list.
    for (size_t i = from; i < fx.events.size(); ++i) {
        for (const StartEvent& started : kStarted) {
            if (fx.events[i].code == started.code) {
                starts.push_back({fx.events[i].arguments[0], started.taskKind});
            }
        }
    }
    return starts;
}

} // namespace kxtest
