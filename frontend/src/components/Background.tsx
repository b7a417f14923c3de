// The muted, looping background video under a vertical darkening gradient.
export function Background() {
  return (
    <div class="background" aria-hidden="true">
      <video class="background__video" src="/assets/background.mp4" autoplay muted loop playsinline />
      <div class="background__shade" />
    </div>
  );
}
