#ifndef KORVU_CONFIG_H_
#define KORVU_CONFIG_H_
#endif
