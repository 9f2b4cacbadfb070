// Where the desktop window draws on the CPU (software OpenGL: a virtual machine, a remote desktop,
// a virtual display), the shell opens the page with "render=software". There every frame of a
// filter or of a layer moving over the whole window is painted pixel by pixel: effects that cost
// nothing on a graphics card cost seconds. The root then carries the class "soft-render", and the
// stylesheet and the shell choose cheaper forms of the same look.
export function softwareRendering(search: string = typeof window === 'undefined' ? '' : window.location.search): boolean {
  return new URLSearchParams(search).get('render') === 'software';
}

export function markRenderMode(root: HTMLElement = document.documentElement, search?: string): boolean {
  const soft = softwareRendering(search);
  root.classList.toggle('soft-render', soft);
  return soft;
}
