#ifndef KORVU_FLAGS_H_
#define KORVU_FLAGS_H_
#endif
