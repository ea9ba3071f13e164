// Operating-system services: threads, locks, events, clocks and the window-system layer.
#pragma once
