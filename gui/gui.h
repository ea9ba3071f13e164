// The GUI library: event loop, views and windows, menus, timers, workers, fonts and clipboard.
#pragma once
