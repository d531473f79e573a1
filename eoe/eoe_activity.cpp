// When the bridge last moved traffic, and the wake-up of an idle receive
// worker. The receive worker has no event to sleep on (the slaves cannot
// signal the master): it polls the line, fast while traffic is recent and
// slowly when it has been idle for a while. A send toward a slave is the
// usual cause of an answer, so the transmit worker notes each one and the
// receive worker, asleep, is woken at once.
#include <atomic>

#include "diag/clock.h"
#include "diag/log.h"
#include "eoe/eoe_bridge.h"
#include "eoe/eoe_os.h"
#include "queue/queue_os.h"

namespace
{

struct EoeActivity {
    std::atomic<int64_t> last_us{0};   // monotonic microseconds of the last note, 0: none
    std::atomic<bool> sleeping{false}; // the receive worker is in eoe_activity_wait
    std::atomic<int> event{-1};        // queue_os event, created once per process
    std::atomic<bool> sending{false};  // busy polling: a mailbox write runs
};

EoeActivity activity;

} // namespace

void eoe_activity_open()
{
    if (activity.event.load() >= 0) {
        return;
    }
    int event = queue_os.event_create();
    if (event < 0) {
        // The worker then sleeps its idle periods out, woken by nothing.
        log_message(LOG_ERROR, LOG_CAT_GENERAL, "Cannot create the EOE activity event, error %d",
                    -event);
        return;
    }
    activity.event.store(event);
}

void eoe_note_activity(GatewayContext *context)
{
    (void)context;
    activity.last_us.store(monotonic_microseconds());
    // Sequentially consistent with the sleeper's flag and its second look
    // at last_us: either it sees this note, or this sees it asleep.
    if (activity.sleeping.load()) {
        int event = activity.event.load();
        if (event >= 0) {
            queue_os.event_signal(event);
        }
    }
}

int64_t eoe_last_activity_us(const GatewayContext *context)
{
    (void)context;
    return activity.last_us.load();
}

void eoe_activity_wait(GatewayContext *context, int64_t seen_us, int64_t deadline_us)
{
    activity.sleeping.store(true);
    if (eoe_last_activity_us(context) == seen_us) {
        eoe_os.wait_event_until_us(activity.event.load(), deadline_us);
    }
    activity.sleeping.store(false);
}

void eoe_note_sending(bool sending)
{
    activity.sending.store(sending);
}

bool eoe_sending()
{
    return activity.sending.load();
}
