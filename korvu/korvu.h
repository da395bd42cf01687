#ifndef KORVU_KORVU_H_
#define KORVU_KORVU_H_
#endif
