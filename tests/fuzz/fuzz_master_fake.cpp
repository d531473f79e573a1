#include "fuzz_master_fake.h"

#include <cstring>

#include "fuzz_support.h"

FakeSegment fake_segment;

namespace
{

void check_open(const char *call)
{
    FUZZ_CHECK(fake_segment.open, "%s on a closed master", call);
}

uint16_t lowest_state()
{
    if (fake_segment.slaves == 0) {
        return EC_STATE_NONE;
    }
    uint16_t lowest = EC_STATE_OPERATIONAL;
    for (int slave = 1; slave <= fake_segment.slaves; ++slave) {
        uint16_t state = fake_segment.state[slave] & 0x0F;
        lowest = state < lowest ? state : lowest;
    }
    return lowest;
}

} // namespace

void fake_segment_reset(int slaves, bool init_fails, bool last_stays_safeop, bool error_flag)
{
    fake_segment = FakeSegment{};
    fake_segment.slaves = slaves;
    fake_segment.init_fails = init_fails;
    fake_segment.last_stays_safeop = last_stays_safeop;
    fake_segment.error_flag = error_flag;
}

int ecx_init(ecx_contextt *context, const char *ifname)
{
    FUZZ_CHECK(context == &ecx_context, "another context");
    FUZZ_CHECK(!fake_segment.open, "ecx_init on an open master");
    FUZZ_CHECK(fake_segment.expected_name != nullptr, "ecx_init without a request");
    // The name must be the request's field up to its terminating zero,
    // which lies inside the field.
    size_t length = strnlen(ifname, fake_segment.name_field);
    FUZZ_CHECK(length < fake_segment.name_field, "name longer than its field");
    FUZZ_CHECK(std::memcmp(ifname, fake_segment.expected_name, length + 1) == 0,
               "name differs from the request's field");
    fake_segment.inits++;
    if (fake_segment.init_fails) {
        return 0;
    }
    fake_segment.open = true;
    return 1;
}

int ecx_config_init(ecx_contextt *context, uint8_t usetable)
{
    (void)usetable;
    check_open("ecx_config_init");
    context->slavecount = fake_segment.slaves;
    for (int slave = 1; slave <= fake_segment.slaves; ++slave) {
        uint16_t state = EC_STATE_PRE_OP;
        if (fake_segment.last_stays_safeop && slave == fake_segment.slaves) {
            state = EC_STATE_SAFE_OP;
        }
        fake_segment.state[slave] =
            static_cast<uint16_t>(state | (fake_segment.error_flag ? EC_STATE_ERROR : 0));
        context->slavelist[slave].state = fake_segment.state[slave];
        context->slavelist[slave].configadr = static_cast<uint16_t>(0x1000 + slave);
    }
    return fake_segment.slaves;
}

int ecx_config_map_group(ecx_contextt *context, void *pIOmap, uint8_t group)
{
    (void)context;
    FUZZ_CHECK(pIOmap != nullptr && group < EC_MAXGROUP, "process image or group");
    check_open("ecx_config_map_group");
    return 0;
}

int ecx_readstate(ecx_contextt *context)
{
    check_open("ecx_readstate");
    for (int slave = 1; slave <= fake_segment.slaves; ++slave) {
        context->slavelist[slave].state = fake_segment.state[slave];
    }
    context->slavelist[0].state = lowest_state();
    return context->slavelist[0].state;
}

int ecx_writestate(ecx_contextt *context, uint16_t slave)
{
    check_open("ecx_writestate");
    FUZZ_CHECK(slave >= 1 && slave <= fake_segment.slaves, "ecx_writestate for slave %d", slave);
    uint16_t request = context->slavelist[slave].state;
    uint16_t &state = fake_segment.state[slave];
    // A slave showing the error flag takes a request only with the acknowledge.
    if ((state & EC_STATE_ERROR) != 0 && (request & EC_STATE_ACK) == 0) {
        return 1;
    }
    uint16_t target = request & 0x0F;
    bool stuck =
        fake_segment.last_stays_safeop && slave == fake_segment.slaves && target == EC_STATE_PRE_OP;
    state = stuck ? static_cast<uint16_t>(EC_STATE_SAFE_OP) : target;
    return 1;
}

int ecx_writestates(ecx_contextt *context, const uint16_t *slaves, int count)
{
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        taken += ecx_writestate(context, slaves[i]);
    }
    return taken;
}

uint16_t ecx_statecheck(ecx_contextt *context, uint16_t slave, uint16_t reqstate, int timeout)
{
    (void)context;
    (void)timeout;
    check_open("ecx_statecheck");
    FUZZ_CHECK(slave == 0, "ecx_statecheck for slave %d", slave);
    return lowest_state() == reqstate ? reqstate : lowest_state();
}

void ecx_close(ecx_contextt *context)
{
    (void)context;
    fake_segment.open = false;
}
