#ifndef KORVU_UPDATER_H_
#define KORVU_UPDATER_H_
#endif
