// rxread.h - the read of a connection's receive queue that ldv_read and the
// open's Neuron-ID query share, so that the query's reads are guarded and
// traced exactly as the application's.
#pragma once

#include <velmor/ldv.h>

#include "conn/connection.h"

// ldv_read's work on a connection, on the caller's thread: LDV_NOT_OPEN or
// LDV_DEVICE_ERROR (traced 'r' with the code) when the interface is not
// readable; else takes the oldest message of RxQueue (queryAnswer: the
// Neuron-ID answer that the delivery put aside, QueryAnswer), traces it 'r'
// and answers LDV_OK, or LDV_NO_MESSAGE; resets the application's event once
// the queue is empty. No gate: ldv_read keeps the application out during an
// open itself.
int32_t ReadReceived(cLdvHandle* c, void* buffer, uint32_t size, bool queryAnswer);
