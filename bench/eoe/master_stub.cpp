// The master layer's EoE calls as cheap no-ops: every send succeeds at once,
// no mailbox ever holds data. The figures are the bridge's own cost.
#include "ecat/ecat.h"

ecx_contextt ecx_context{};

int ecx_EOEsetIp(ecx_contextt *, uint16_t, uint8_t, eoe_param_t *, int)
{
    return 1;
}

int ecx_EOEdefinehook(ecx_contextt *context, ec_eoe_hook hook)
{
    context->EOEhook = hook;
    return 1;
}

int ecx_EOEsend(ecx_contextt *, uint16_t, uint8_t, int psize, void *, int)
{
    return psize > 0 ? 1 : 0;
}

int ecx_mbxreceive(ecx_contextt *, uint16_t, ec_mbxbuft *, int)
{
    return 0;
}

int ecx_EOEsend_combined(ecx_contextt *, uint16_t, uint8_t, int psize, void *, int)
{
    return psize > 0 ? 1 : 0;
}

int ecx_mbxreceive_full(ecx_contextt *, uint16_t, ec_mbxbuft *)
{
    return 0;
}

int ecx_mbxreceive_next(ecx_contextt *, uint16_t, ec_mbxbuft *)
{
    return 0;
}

int ecx_mbxstatus(ecx_contextt *, const uint16_t *, int count, uint8_t *state)
{
    for (int i = 0; i < count; ++i) {
        state[i] = EC_MBX_STATE_EMPTY;
    }
    return 0;
}
