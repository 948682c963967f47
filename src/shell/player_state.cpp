// The one instance of the player's state, zero-filled at process start.
#include "shell/player.h"

PlayerState player;
