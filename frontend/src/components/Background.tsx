import { useEffect, useRef } from 'preact/hooks';

// The muted, looping background video under a vertical darkening gradient. The poster frame (also
// the page's own background, so it shows before any script runs) stands in until the video plays;
// the video is given its source only after the first frame is painted, so decoding it never
// delays that frame.
export function Background() {
  const video = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const start = () => {
      const v = video.current;
      if (!v || v.getAttribute('src')) return;
      v.src = '/assets/background.mp4';
      v.play().catch(() => {
        // Autoplay of a muted video is allowed; a refusal leaves the poster on show.
      });
    };
    const frame = requestAnimationFrame(() => setTimeout(start, 0));
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <div class="background" aria-hidden="true">
      <video
        ref={video}
        class="background__video"
        poster="/assets/poster.jpg"
        preload="none"
        autoplay
        muted
        loop
        playsinline
      />
      <div class="background__shade" />
    </div>
  );
}
