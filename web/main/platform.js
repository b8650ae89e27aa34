// What only one desktop has. The start-up payload's "platform" names the desktop the program runs
// on ("linux" here); the parts only Windows has (the taskbar-pinning steps, its logo) are shown
// only when it says "windows".

/** Whether the program runs on Windows. */
export function onWindows(payload) {
  return payload?.platform === 'windows';
}

/** A route's icon on this desktop: its Windows icon only on Windows. */
export function routeIcon(route, payload) {
  return route.windowsIcon && onWindows(payload) ? route.windowsIcon : route.icon;
}
