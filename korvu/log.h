#ifndef KORVU_LOG_H_
#define KORVU_LOG_H_
#endif
