/* The scrambling an input's program carries, as its tables tell it: what
 * the data path reports to the loop and the input records keep. */
#ifndef MCF_CA_STATUS_H
#define MCF_CA_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ca_status {
    CASTATUS_CLEAR = 0,
    CASTATUS_BISS1 = 1,
    CASTATUS_BISS2_M1 = 2,
    CASTATUS_BISS2_CA = 3,
    CASTATUS_ENCRYPTED_OTHER = 4,
    CASTATUS_END = 5
} ca_status;

#ifdef __cplusplus
}
#endif

#endif
